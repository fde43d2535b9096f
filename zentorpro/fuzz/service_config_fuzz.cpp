// The service's configure path on real files: the input gives the configure record's words,
// which file each of its two paths names (a file written from the input, a missing one, a
// folder, a FIFO, none, or a name longer than the record holds) and the two files' contents.
// The record goes through its encoding, then prepareService, whose answer is checked against
// the files themselves and against the job's verdict on the same package.
//
// Input: 40 bytes of words (chip, boot mode, key type, secure, COM, baud, data bits, stop bits,
// parity, flow control; little-endian), one byte choosing each path, a 16-bit length of the
// package's contents, the package's contents, then the first image's contents.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_scratch.hpp"
#include "zapp/engine_setup.hpp"
#include "zapp/peer_codec.hpp"
#include "zentor/engine/chip_table.hpp"
#include "zentor/package.hpp"

namespace {

bool OneLine(const std::string& s) { return s.find_first_of("\r\n") == std::string::npos; }

// The path a choice byte names; "" for none.
std::string PathFor(uint8_t choice, const std::string& ownFile) {
  const zfuzz::Scratch& s = zfuzz::Scratch::get();
  switch (choice % 8) {
    case 0: return ownFile;
    case 1: return s.path("pkg");  // the package, for the image: one file for both
    case 2: return s.path("missing");
    case 3: return s.path("dir");
    case 4: return s.path("fifo");
    case 5: return "";
    case 6: return s.path(std::string(300, 'n'));  // cut by the record's 260-byte field
    default: return s.path("img");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const zfuzz::Scratch& scratch = zfuzz::Scratch::get();
  uint8_t head[44] = {};
  std::memcpy(head, data, std::min(size, sizeof head));
  const size_t rest = size > sizeof head ? size - sizeof head : 0;
  const uint8_t* body = data + (size - rest);
  const size_t pkgLen = std::min<size_t>(rest, static_cast<size_t>(head[42] | head[43] << 8));
  scratch.write("pkg", body, pkgLen);
  scratch.write("img", body + pkgLen, rest - pkgLen);

  // The record as a peer sends it: the words, the two path fields.
  std::vector<uint8_t> record(zapp::kServiceConfigSize, 0);
  std::memcpy(record.data(), head, 40);
  const std::string pkgPath = PathFor(head[40], scratch.path("pkg"));
  const std::string imgPath = PathFor(head[41], scratch.path("img"));
  std::memcpy(record.data() + 40, pkgPath.data(), std::min(pkgPath.size(), zapp::kPathField));
  std::memcpy(record.data() + 40 + zapp::kPathField, imgPath.data(), std::min(imgPath.size(), zapp::kPathField));
  const zapp::ServiceConfig c = zapp::parseServiceConfig(record);

  const zapp::PreparedService r = zapp::prepareService(c);
  for (const std::string& m : r.messages)
    if (!OneLine(m)) zfuzz::Fail();
  if (!zentor::ChipHasEngine(c.chip)) {
    if (r.setup || r.refusal != 0 || !r.messages.empty()) zfuzz::Fail();
    return 0;
  }
  if (!r.setup || (r.refusal != 0 && r.refusal != zapp::kUnusableImageCode)) zfuzz::Fail();
  const zapp::EngineSetup& s = *r.setup;
  if (s.comPort != static_cast<int>(c.comPort)) zfuzz::Fail();

  // The job on the same package: the same verdict and the same lines, when the peer names no
  // first image.
  zapp::JobOptions job;
  job.chip = c.chip;
  job.binPath = c.packagePath;
  const zapp::PreparedJob j = zapp::prepareJob(job);
  if (c.firstImagePath.empty() || !zentor::ChipBurnsPackage(c.chip)) {
    if ((j.code == 0) != (r.refusal == 0) || j.messages != r.messages) zfuzz::Fail();
  } else if (j.code == zapp::exit_code::kNoImage && r.refusal == 0) {
    zfuzz::Fail();  // a package without an image is refused, first image or not
  }

  if (!zentor::ChipBurnsPackage(c.chip)) {
    if (s.fileAt0 != c.packagePath || !s.binList.empty()) zfuzz::Fail();
    const int64_t n = zfuzz::RegularSize(s.fileAt0);
    if ((r.refusal == 0) != (n > 0)) zfuzz::Fail();
    return 0;
  }

  // The list: the package's loaders, the first image, then the package's other images.
  zentor::BinList own;
  std::string name;
  zentor::ParseFirmwarePackage(c.packagePath, own, name);
  zentor::BinList want;
  for (const zentor::BinInfo& b : own)
    if (b.type == zentor::image_type::kLoader) want.push_back(b);
  if (!c.firstImagePath.empty()) {
    zentor::BinInfo first;
    first.path = c.firstImagePath;
    const int64_t n = zfuzz::RegularSize(c.firstImagePath);
    first.fileSize = std::to_string(n < 0 ? 0 : n);
    want.push_back(first);
  }
  for (const zentor::BinInfo& b : own)
    if (b.type != zentor::image_type::kLoader) want.push_back(b);
  if (s.binList != want) zfuzz::Fail();

  // Refused exactly when the package gives no image or an entry is not all there.
  if ((r.refusal == 0) != (!own.empty() && zfuzz::AllInside(s.binList))) zfuzz::Fail();
  return 0;
}
