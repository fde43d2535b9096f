// The four scanners on bytes from the board, fed as the engines feed them: scan, remove what was
// found, scan again.
#include <cstdint>
#include <cstring>
#include <vector>

#include "zentor/frames.hpp"
#include "zentor/scanners.hpp"

using namespace zentor;

namespace {
void Check(const ScanResult& r, size_t length, size_t frameSize) {
  if (r.result < -1 || r.result > 3) __builtin_trap();
  if (!r.found()) return;
  if (r.frame.size() != frameSize) __builtin_trap();
  if (r.start + frameSize + r.remaining != length) __builtin_trap();
}

template <typename Fn>
void Drain(std::vector<uint8_t> buf, size_t frameSize, Fn scan) {
  for (int guard = 0; guard < 4096; ++guard) {
    const ScanResult r = scan(buf);
    Check(r, buf.size(), frameSize);
    if (!r.found()) return;
    if (std::memcmp(r.frame.data(), buf.data() + r.start, frameSize) != 0) __builtin_trap();
    buf.erase(buf.begin() + static_cast<long>(r.start), buf.begin() + static_cast<long>(r.start + frameSize));
  }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<uint8_t> in(data, data + size);
  Drain(in, 12, [](const std::vector<uint8_t>& b) {
    ScanResult r = FindAckFrame(b);
    if (r.found()) {
      const AckFields a = ParseAckFrame(r.frame.data());
      if (a.length != 12) __builtin_trap();
    }
    return r;
  });
  Drain(in, 133, [](const std::vector<uint8_t>& b) { return FindHeaderBlock(b, 5); });
  Drain(in, 133, [](const std::vector<uint8_t>& b) { return FindBlock(b); });
  Drain(in, 1029, [](const std::vector<uint8_t>& b) { return Find1KBlock(b); });
  // Exact-size buffers, so any read past the frame lands outside the allocation.
  if (size >= 133) {
    std::vector<uint8_t> exact(data, data + 133);
    Check(FindHeaderBlock(exact.data(), exact.size()), 133, 133);
  }
  return 0;
}
