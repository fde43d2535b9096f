#pragma once
// The image list record and the reader of firmware packages (".fwpkg") and plain images.
#include <cstdint>
#include <string>
#include <vector>

#include "zentor/regular_file.hpp"

namespace zentor {

// Image types (BinInfo::type). The frame engine sends types 2, 3, 4, 6 and 7 with command
// frames of their own (cmd:: in frames.hpp); every other type goes as a plain image.
namespace image_type {
constexpr int32_t kLoader = 0;       // sent first, without a command frame
constexpr int32_t kPlain = 1;
constexpr int32_t kType2 = 2;        // 0x4B frame under the normal erase mode
constexpr int32_t kType3 = 3;        // length frame 0xC3
constexpr int32_t kType4 = 4;        // length frame 0xC3
constexpr int32_t kType6 = 6;        // 0x78 frame
constexpr int32_t kType7 = 7;        // length frame 0x69
constexpr int32_t kRadioConfig = 13; // left unchecked in the main window's list
}  // namespace image_type

// One image to burn. Numbers stay text, as the lists and INI files hold them.
struct BinInfo {
  std::string path;             // file holding the image (the package for a package entry)
  std::string name;             // raw bytes from the package; empty for a plain file
  std::string fileIndex = "0";  // offset inside the file, decimal
  std::string fileSize = "0";   // image length, decimal
  std::string burnAddr = "0";   // decimal, or hexadecimal after "0x"
  std::string burnSize = "0";   // decimal, or hexadecimal after "0x"
  int32_t type = image_type::kPlain;
  // The file as it was when the row was made (read from the package, or stamped when the list
  // was handed to an engine): a burn refuses a file that has changed since. Not part of ==.
  FileStamp stamp;

  uint32_t FileIndexValue() const;  // StrToUInt of the texts
  uint32_t fileSizeValue() const;
  uint32_t burnAddrValue() const;
  uint32_t burnSizeValue() const;
  std::string displayName() const;  // name decoded for display (UTF-8, else GBK)

  bool operator==(const BinInfo& o) const;
  bool operator!=(const BinInfo& o) const { return !(*this == o); }
};

using BinList = std::vector<BinInfo>;

namespace pkgmsg {
constexpr const char* kOutOfMemory = "Out of memory.";
constexpr const char* kTooManyImage = "Too many image.";
constexpr const char* kCrcError = "Crc error.";
constexpr const char* kTooManyLoader = "Too many loader, burn will be fail.";
}  // namespace pkgmsg

constexpr uint32_t kPackageMagicV1 = 0xEFBEADDF;
constexpr uint32_t kPackageMagicV2 = 0xEFBEADDD;
constexpr uint16_t kPackagePlainCount = 0xFFFF;
constexpr size_t kPackageMaxImages = 255;
constexpr size_t kPackageV1Header = 12, kPackageV1Entry = 52, kPackageV1NameSize = 32;
constexpr size_t kPackageV2Header = 272, kPackageV2Entry = 280, kPackageV2NameSize = 260;
// A longer file is not read as a package.
constexpr uint64_t kPackageMaxFileSize = 0x0FFFFFFF;
// The most bytes one image can hold: its length goes to the board in 32 bits (the image
// command frames and the YMODEM header block alike).
constexpr uint64_t kMaxImageBytes = 0xFFFFFFFF;

// Adds the images of the file at path to list (never emptied first), each stamped with the
// file as it was read; a version 2 package also sets packageName. Returns the messages to show,
// in order (empty when all went well). A file that is not a regular file, does not open or is
// longer than kPackageMaxFileSize adds nothing and gives no message (PackageFileProblem says
// why). The open never blocks.
std::vector<std::string> ParseFirmwarePackage(const std::string& path, BinList& list,
                                              std::string& packageName);

// True when info is a loader (image_type::kLoader) whose code, read from its loader block, is
// expectedCode.
bool CheckPackageImage(BinInfo info, uint32_t expectedCode);

}  // namespace zentor
