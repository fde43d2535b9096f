#include "zentor/package.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "zentor/crc16.hpp"
#include "zentor/display_text.hpp"
#include "zentor/number_text.hpp"
#include "zentor/regular_file.hpp"

namespace zentor {

uint32_t BinInfo::FileIndexValue() const { return StrToUInt(fileIndex); }
uint32_t BinInfo::fileSizeValue() const { return StrToUInt(fileSize); }
uint32_t BinInfo::burnAddrValue() const { return StrToUInt(burnAddr); }
uint32_t BinInfo::burnSizeValue() const { return StrToUInt(burnSize); }
std::string BinInfo::displayName() const { return DisplayText(name); }

bool BinInfo::operator==(const BinInfo& o) const {
  return path == o.path && name == o.name && fileIndex == o.fileIndex && fileSize == o.fileSize &&
         burnAddr == o.burnAddr && burnSize == o.burnSize && type == o.type;
}

namespace {

// End of the largest table a package can declare (version 2 holds the larger entries).
constexpr size_t kMaxTableEnd = kPackageV2Header + kPackageV2Entry * kPackageMaxImages;
static_assert(kMaxTableEnd >= kPackageV1Header + kPackageV1Entry * kPackageMaxImages);

// A loader image: the head's word at 24 is where its loader block starts (0: none); the block's
// byte 44 is the code of the chip the loader is for. A loader without a block passes for 0 and 66.
constexpr size_t kLoaderBlockOffsetAt = 24;
constexpr size_t kLoaderHeadSize = kLoaderBlockOffsetAt + 4;
constexpr size_t kLoaderCodeAt = 44;
constexpr size_t kLoaderBlockSize = kLoaderCodeAt + 4;
constexpr uint32_t kBlocklessLoaderCode = 66;

class Fd {
 public:
  explicit Fd(const std::string& path) : fd_(OpenRegularFile(path)) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Reads up to n bytes at offset; the count read.
size_t ReadAt(int fd, uint8_t* buf, size_t n, uint64_t offset) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::pread(fd, buf + got, n - got, static_cast<off_t>(offset + got));
    if (r < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  return got;
}

uint16_t U16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t U32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

std::string SignedText(uint32_t v) { return std::to_string(static_cast<int32_t>(v)); }

// NUL-terminated text in a field of `size` bytes whose last byte counts as NUL.
std::string FieldText(const uint8_t* p, size_t size) {
  size_t n = 0;
  while (n + 1 < size && p[n] != 0) ++n;
  return std::string(reinterpret_cast<const char*>(p), n);
}

struct Layout {
  size_t header, entry, nameSize, fieldsAt;
};
constexpr Layout kV1{kPackageV1Header, kPackageV1Entry, kPackageV1NameSize, 32};
constexpr Layout kV2{kPackageV2Header, kPackageV2Entry, kPackageV2NameSize, 260};

void AddEntries(const std::vector<uint8_t>& buf, const Layout& l, size_t count, const std::string& path,
                const FileStamp& stamp, BinList& list) {
  for (size_t i = 0; i < count; ++i) {
    const uint8_t* e = buf.data() + l.header + i * l.entry;
    const uint8_t* f = e + l.fieldsAt;
    BinInfo b;
    b.path = path;
    b.name = FieldText(e, l.nameSize);
    b.fileIndex = SignedText(U32(f));
    b.fileSize = SignedText(U32(f + 4));
    b.burnAddr = SignedText(U32(f + 8));
    b.burnSize = SignedText(U32(f + 12));
    b.type = static_cast<int32_t>(U32(f + 16));
    b.stamp = stamp;
    // A loader goes first, so a later loader stands before an earlier one.
    if (b.type == image_type::kLoader) list.insert(list.begin(), std::move(b));
    else list.push_back(std::move(b));
  }
}

}  // namespace

std::vector<std::string> ParseFirmwarePackage(const std::string& path, BinList& list, std::string& packageName) {
  std::vector<std::string> msgs;
  Fd fd(path);
  if (fd.get() < 0) return msgs;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > kPackageMaxFileSize) return msgs;
  const size_t size = static_cast<size_t>(st.st_size);
  // Taken before anything is read: a change while the table is read shows up at the burn.
  const FileStamp stamp = FileStamp::Of(st);

  // Only the header and the table are read: the images stay on disk until they are sent.
  std::vector<uint8_t> buf;
  try {
    buf.assign(std::min(size, kMaxTableEnd), 0);
  } catch (const std::bad_alloc&) {
    msgs.emplace_back(pkgmsg::kOutOfMemory);
    return msgs;
  }
  const size_t got = ReadAt(fd.get(), buf.data(), buf.size(), 0);
  // A file that shrank while read keeps the zero fill, as the whole length was asked for.
  (void)got;

  const uint32_t magic = size >= 4 ? U32(buf.data()) : 0;
  const Layout* layout = magic == kPackageMagicV1 ? &kV1 : magic == kPackageMagicV2 ? &kV2 : nullptr;
  bool plain = layout == nullptr;
  if (layout) {
    if (size < 8) {
      // Carries the magic but cannot even hold its count: shorter than its header.
      msgs.emplace_back(pkgmsg::kTooManyImage);
    } else {
      const uint16_t count = U16(buf.data() + 6);
      if (count == kPackagePlainCount) {
        plain = true;
      } else {
        const size_t tableEnd = layout->header + layout->entry * count;
        if (count > kPackageMaxImages || size < tableEnd) {
          msgs.emplace_back(pkgmsg::kTooManyImage);
        } else if (Crc16(buf.data() + 6, tableEnd - 6) != U16(buf.data() + 4)) {
          msgs.emplace_back(pkgmsg::kCrcError);
        } else {
          if (layout == &kV2) packageName = FieldText(buf.data() + 12, kPackageV2NameSize);
          AddEntries(buf, *layout, count, path, stamp, list);
        }
      }
    }
  }
  if (plain) {
    BinInfo b;
    b.path = path;
    b.fileSize = std::to_string(size);
    b.burnSize = "0x200000";
    b.stamp = stamp;
    list.push_back(std::move(b));
  }

  size_t loaders = 0;
  for (const BinInfo& b : list)
    if (b.type == image_type::kLoader) ++loaders;
  if (loaders > 2) msgs.emplace_back(pkgmsg::kTooManyLoader);
  return msgs;
}

bool CheckPackageImage(BinInfo info, uint32_t expectedCode) {
  if (info.type != image_type::kLoader) return false;
  Fd fd(info.path);
  if (fd.get() < 0) return false;
  const uint64_t start = info.FileIndexValue();
  uint8_t head[kLoaderHeadSize];
  if (ReadAt(fd.get(), head, sizeof head, start) != sizeof head) return false;
  const uint32_t d = U32(head + kLoaderBlockOffsetAt);
  if (d == 0) return expectedCode == 0 || expectedCode == kBlocklessLoaderCode;
  uint8_t block[kLoaderBlockSize];
  if (ReadAt(fd.get(), block, sizeof block, start + d) != sizeof block) return false;
  return block[kLoaderCodeAt] == expectedCode;
}

}  // namespace zentor
