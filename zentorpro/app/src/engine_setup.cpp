#include "zapp/engine_setup.hpp"

#include <cctype>
#include <cstdint>
#include <filesystem>
#include <system_error>

#include "zentor/case_trim.hpp"
#include "zentor/display_text.hpp"
#include "zentor/engine/chip_table.hpp"
#include "zentor/package_check.hpp"

namespace zapp {

namespace {
// A package that gave no image says why, when the file itself is the reason.
void notePackageProblem(const std::string& path, std::vector<std::string>& messages) {
  if (const auto problem = zentor::PackageFileProblem(path); problem != zentor::FileProblem::None)
    messages.push_back(zentor::PackageProblemLine(path, problem));
}

// A row sending the whole file at path. Its length is the file's size in full, so that the
// checks refuse a file longer than an image can be instead of sending a wrapped length; 0 when
// the size is unknown (the checks then say why the file cannot be read).
zentor::BinInfo wholeFileRow(const std::string& path) {
  zentor::BinInfo row;
  row.path = path;
  std::error_code ec;
  const std::uintmax_t size = std::filesystem::file_size(path, ec);
  row.fileSize = std::to_string(ec ? std::uintmax_t{0} : size);
  return row;
}
}  // namespace

bool chipHasEngine(uint32_t chip) { return zentor::ChipHasEngine(chip); }

zentor::PortSettings portFromOptions(uint32_t baud, uint32_t dataBits, uint32_t stopBits,
                                     uint32_t parity, uint32_t flowControl) {
  zentor::PortSettings s;
  s.baud = baud;
  s.dataBits = static_cast<int>(dataBits & 0xFF);
  s.stopBits = stopBits == zentor::stop_bits::kTwo ? zentor::stop_bits::kTwo : zentor::stop_bits::kOne;
  namespace letter = zentor::parity_letter;
  const char asked = static_cast<char>(std::toupper(static_cast<unsigned char>(parity & 0xFF)));
  s.parity = asked == letter::kNone ? letter::kNone : asked == letter::kOdd ? letter::kOdd : letter::kEven;
  s.flowControl = static_cast<int>(flowControl & 0xFF);
  return s;
}

std::string checkSetupFiles(const EngineSetup& s) {
  if (zentor::ChipBurnsPackage(s.chip)) return zentor::CheckImageRanges(s.binList);
  // The one file of the other chips, sent whole.
  return zentor::CheckImageRanges({wholeFileRow(s.fileAt0)});
}

PreparedJob prepareJob(const JobOptions& o) {
  PreparedJob r;
  EngineSetup& s = r.setup;
  if (!chipHasEngine(o.chip)) {
    r.code = exit_code::kNoEngine;
    return r;
  }
  s.chip = o.chip;
  s.options = o.burn;
  s.options.autoBurn = true;
  s.options.connectTimeout = (o.timeout / 15u) * o.burn.connectInterval;  // unsigned 32-bit arithmetic
  s.burnFile = o.binPath;
  s.onlyEraseAll = o.onlyEraseAll;
  s.onlyBurnList = o.onlyBurnList;
  if (zentor::ChipBurnsPackage(o.chip)) {
    std::string packageName;
    for (std::string& m : zentor::ParseFirmwarePackage(o.binPath, s.binList, packageName))
      r.messages.push_back(std::move(m));
    if (s.binList.empty()) {
      notePackageProblem(o.binPath, r.messages);
      r.code = exit_code::kNoImage;
      return r;
    }
    if (!o.onlyBurnList.empty() && !o.onlyEraseAll) {
      bool selected = false;
      std::string unmatched;
      for (const std::string& want : o.onlyBurnList) {
        bool hit = false;
        for (const zentor::BinInfo& b : s.binList)
          if (b.type != zentor::image_type::kLoader && zentor::EqualsIgnoringAsciiCase(b.name, want))
            hit = true;
        selected = selected || hit;
        if (!hit) unmatched += (unmatched.empty() ? "" : ", ") + zentor::OneLineText(want);
      }
      if (!selected) {
        r.messages.push_back("No image matches -onlyburn: " + unmatched);
        r.code = exit_code::kNoImage;
        return r;
      }
    }
  } else {
    s.fileAt0 = o.binPath;
  }
  if (std::string bad = checkSetupFiles(s); !bad.empty()) {
    r.messages.push_back(std::move(bad));
    r.code = kUnusableImageCode;
    return r;
  }
  s.port = o.port;
  s.comPort = static_cast<int>(o.comPort);
  s.options.closeOwnerWhenDone = true;
  return r;
}

PreparedService prepareService(const ServiceConfig& c) {
  PreparedService r;
  if (!chipHasEngine(c.chip)) return r;
  EngineSetup& s = r.setup.emplace();
  s.chip = c.chip;
  // The record's numbers, taken as they are (the engine treats a number it does not name as
  // it always has).
  s.options.bootMode = zentor::BootModeOf(static_cast<int>(c.bootMode));
  s.options.keyType = zentor::KeyTypeOf(static_cast<int>(c.keyType));
  s.options.secureConnect = c.secure != 0;
  s.options.autoBurn = true;
  s.burnFile = c.packagePath;
  s.port = portFromOptions(c.baud, c.dataBits, c.stopBits, c.parity, c.flowControl);
  s.comPort = static_cast<int>(c.comPort);
  if (zentor::ChipBurnsPackage(c.chip)) {
    zentor::BinList images;
    std::string packageName;
    for (std::string& m : zentor::ParseFirmwarePackage(c.packagePath, images, packageName))
      r.messages.push_back(std::move(m));
    for (const zentor::BinInfo& b : images)
      if (b.type == zentor::image_type::kLoader) s.binList.push_back(b);
    if (!c.firstImagePath.empty()) {
      zentor::BinInfo first = wholeFileRow(c.firstImagePath);
      first.type = zentor::image_type::kPlain;
      s.binList.push_back(first);
    }
    for (const zentor::BinInfo& b : images)
      if (b.type != zentor::image_type::kLoader) s.binList.push_back(b);
    // The package itself must give an image, first image or not, as for the job (whose "no
    // image" code has no engine result of its own; the line says why when the file is the
    // reason).
    if (images.empty()) {
      notePackageProblem(c.packagePath, r.messages);
      r.refusal = kUnusableImageCode;
      return r;
    }
  } else {
    s.fileAt0 = c.packagePath;
  }
  if (std::string bad = checkSetupFiles(s); !bad.empty()) {
    r.messages.push_back(std::move(bad));
    r.refusal = kUnusableImageCode;
  }
  return r;
}

}  // namespace zapp
