// What a job does with a package after reading it: the range check of every image against the
// file, the job's verdict, and the transfer source's reads of every image, block by block, as
// the engines send them. The input is the package file.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_scratch.hpp"
#include "zapp/engine_setup.hpp"
#include "zentor/engine/transfer_source.hpp"
#include "zentor/package.hpp"
#include "zentor/package_check.hpp"
#include "zentor/ymodem_blocks.hpp"

using zentor::TransferSource;

namespace {

bool OneLine(const std::string& s) { return s.find_first_of("\r\n") == std::string::npos; }

// Reads one source to its end as a sender does; the bytes it delivered, and whether it failed.
struct ReadOut {
  std::vector<uint8_t> bytes;
  bool failed = false;
};

ReadOut ReadAll(TransferSource src, const std::string& path, bool bounded, uint64_t length) {
  ReadOut out;
  std::FILE* file = nullptr;
  if (!src.Open(file, path)) {
    out.failed = true;
    return out;
  }
  uint8_t data[zentor::ymodem::kLongDataSize];
  uint8_t again[zentor::ymodem::kLongDataSize];
  for (size_t block = 0;; ++block) {
    size_t n = 0;
    const TransferSource::Block b = src.Next(file, data, n, block == 0);
    if (src.Changed(file)) zfuzz::Fail();  // nobody touched the file
    if (n > sizeof data) zfuzz::Fail();
    if (b == TransferSource::Block::kFailed) {
      out.failed = true;
      break;
    }
    out.bytes.insert(out.bytes.end(), data, data + n);
    // A repeated request gives the same block again.
    size_t m = 0;
    bool ok = false;
    if (bounded) {
      if (!src.Last(file, again, m, ok) || !ok || m != n || std::memcmp(again, data, n) != 0) zfuzz::Fail();
    }
    if (b == TransferSource::Block::kFull && n != sizeof data) zfuzz::Fail();
    if (b == TransferSource::Block::kShort) break;
    // A range never runs on past its end, a whole file never past the file.
    if (out.bytes.size() > length) zfuzz::Fail();
  }
  std::fclose(file);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const zfuzz::Scratch& scratch = zfuzz::Scratch::get();
  const std::string path = scratch.write("pkg", data, size);

  zentor::BinList list;
  std::string packageName;
  const std::vector<std::string> messages = zentor::ParseFirmwarePackage(path, list, packageName);
  for (const std::string& m : messages)
    if (!OneLine(m)) zfuzz::Fail();

  // The range check against what the file is: the first entry outside its file, or empty
  // (an image of no bytes counts as outside).
  const std::string verdict = zentor::CheckImageRanges(list);
  if (!OneLine(verdict)) zfuzz::Fail();
  bool allInside = true;
  for (const zentor::BinInfo& b : list) {
    const uint64_t start = b.FileIndexValue(), length = b.fileSizeValue();
    if (length == 0 || start + length > size) allInside = false;
  }
  if (verdict.empty() != allInside) zfuzz::Fail();

  // The job on the same package, for the chip that burns packages.
  zapp::JobOptions job;
  job.chip = zentor::kChipWifi;
  job.binPath = path;
  const zapp::PreparedJob prepared = zapp::prepareJob(job);
  const int want = list.empty() ? zapp::exit_code::kNoImage : allInside ? 0 : zapp::kUnusableImageCode;
  if (prepared.code != want) zfuzz::Fail();
  for (const std::string& m : prepared.messages)
    if (!OneLine(m)) zfuzz::Fail();
  if (want == 0 && prepared.setup.binList != list) zfuzz::Fail();

  // Every image read through its range: the file's bytes there, whole, or a failure before any
  // byte past the file goes out.
  for (const zentor::BinInfo& b : list) {
    const uint64_t start = b.FileIndexValue(), length = b.fileSizeValue();
    TransferSource src = TransferSource::Range(start, length);
    src.Expect(b.stamp);
    const ReadOut got = ReadAll(src, b.path, true, length);
    const bool inside = length == 0 || start + length <= size;  // nothing to read cannot fail
    if (got.failed == inside) zfuzz::Fail();
    const size_t have = got.bytes.size();
    if (have > length || (have && start + have > size)) zfuzz::Fail();
    if (have && std::memcmp(got.bytes.data(), data + start, have) != 0) zfuzz::Fail();
    if (inside && have != length) zfuzz::Fail();
  }

  // The other chips send the file whole: every byte once, in order.
  const ReadOut whole = ReadAll(TransferSource::WholeFile(), path, false, size);
  if (whole.failed || whole.bytes.size() != size ||
      (size && std::memcmp(whole.bytes.data(), data, size) != 0))
    zfuzz::Fail();
  return 0;
}
