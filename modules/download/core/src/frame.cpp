/*
 * Builds command frames byte by byte, with either the first-stage additive checksum or the
 * CRC-mode length word and FCS. In CRC mode, test hooks corrupt chosen attempts before and after
 * the FCS is computed. On the response side, rspBytes rebuilds the frame from its fields so
 * crcFailure can recompute the FCS. checkResponse then applies its checks in a fixed order, and
 * the first failure wins. Also holds little-endian helpers, a printf-style formatter and the
 * planner that cuts an image body into parts.
 */
#include "dldcore/frame.hpp"

#include <cstdarg>
#include <cstdio>

#include "mcore/crc.hpp"

namespace dld {

void putLe32(Bytes& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// With n < 4 only the first n bytes are read and the high bytes stay 0; e.g. {0x34, 0x12} gives
// 0x1234.
uint32_t getLe32(const uint8_t* p, size_t n) {
  uint32_t v = 0;
  for (size_t i = 0; i < n && i < 4; ++i) v |= static_cast<uint32_t>(p[i]) << (8 * i);
  return v;
}

// Only a read of exactly four bytes can be the reset word.
bool isGlobalReset(const uint8_t* p, size_t n) {
  return n == 4 && getLe32(p, 4) == kGlobalResetWord;
}

// Formats into a 512-byte stack buffer. A longer result is formatted again into a string of the
// exact length, which needs a fresh va_start. An encoding error gives an empty string.
std::string format(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  char buf[512];
  int len = std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  if (len < 0) return {};
  if (static_cast<size_t>(len) < sizeof buf) return std::string(buf, static_cast<size_t>(len));
  std::string s(static_cast<size_t>(len) + 1, '\0');
  va_start(ap, fmt);
  std::vsnprintf(&s[0], s.size(), fmt, ap);
  va_end(ap);
  s.resize(static_cast<size_t>(len));
  return s;
}

// Attempt 0 replaces byte 2 (the CID). Attempt 1 replaces byte 7, the top byte of the length word.
// Frames under 8 bytes are left alone.
std::string applyCaseHook(Bytes& b, bool testGate, long long errCount) {
  if (!testGate || b.size() < 8) return {};
  if (errCount == 0) {
    // A replacement equal to the byte already there would corrupt nothing: use its complement.
    b[2] = b[2] == 0xFF ? 0x00 : 0xFF;
    return "Cmd.CmdBytes test 1,  cmd id error now.";
  }
  if (errCount == 1) {
    const uint8_t bad = b[7] == 0xAA ? 0x55 : 0xAA;
    b.resize(7);
    b.push_back(bad);
    return "Cmd.CmdBytes test 2, len crc error now.";
  }
  return {};
}

// Acts only on attempt 2 of a DownloadData frame. The FCS becomes whichever of two fixed values
// differs from the computed one.
std::string applyFcsHook(uint32_t& fcs, unsigned command, bool testGate, long long errCount) {
  if (!testGate || errCount != 2 || command != kDownloadDataCmd) return {};
  fcs = fcs == 0xFFEEDDCCu ? 0x00112233u : 0xFFEEDDCCu;
  return format("Cmd.CmdBytes test %lld, crc error now.", errCount);
}

EncodedCmd encodeCommand(const CmdFields& f, long long modeStep, bool testGate, long long errCount) {
  EncodedCmd out;
  Bytes& b = out.bytes;
  b.reserve(12 + f.dataLen);
  b.push_back(static_cast<uint8_t>(f.command));
  b.push_back(static_cast<uint8_t>(f.sequence));
  b.push_back(static_cast<uint8_t>(f.cid));
  b.push_back(static_cast<uint8_t>(f.ncid));
  // The first stage sends the length as it is; CRC mode sends the word mcore::len_word_crc8 builds
  // from it.
  const uint32_t lenWord = modeStep == 0 ? static_cast<uint32_t>(f.lenth) : mcore::len_word_crc8(f.lenth);
  putLe32(b, lenWord);
  if (f.hasData) b.insert(b.end(), f.data, f.data + f.dataLen);

  if (modeStep == 0) {
    // First stage: additive checksum, sent only on data frames; other frames keep the header sum.
    uint32_t sum = 0;
    // The sum starts over the 8 header bytes.
    for (int i = 0; i < 8; ++i) sum += b[static_cast<size_t>(i)];
    if (f.command == kDownloadDataCmd) {
      for (size_t i = 0; i < f.dataLen; ++i) sum += f.data[i];
      putLe32(b, sum);
    }
    // For frames other than data frames the sum is only kept as the fcs attribute; nothing is
    // appended.
    out.fcs = sum;
    return out;
  }

  // The case hook runs before the FCS is computed, so the FCS covers the corrupted bytes.
  if (auto line = applyCaseHook(b, testGate, errCount); !line.empty()) out.hookLogs.push_back(std::move(line));
  uint32_t fcs = mcore::crc32_len_crc_as_zero(b.data(), b.size());
  if (auto line = applyFcsHook(fcs, f.command, testGate, errCount); !line.empty())
    out.hookLogs.push_back(std::move(line));
  putLe32(b, fcs);
  out.fcs = fcs;
  return out;
}

// Rebuilds the response in wire order: 6 header bytes, the data when present, and the FCS only in
// CRC mode (step != 0).
Bytes rspBytes(const RspFields& r) {
  Bytes b{static_cast<uint8_t>(r.command), static_cast<uint8_t>(r.sequence), static_cast<uint8_t>(r.cid),
          static_cast<uint8_t>(r.ncid),    static_cast<uint8_t>(r.status),   static_cast<uint8_t>(r.lenth)};
  b.reserve(b.size() + r.data.size() + 4);  // also keeps g++ 12 from a false -Warray-bounds on the insert
  if (r.hasData) b.insert(b.end(), r.data.begin(), r.data.end());
  if (r.step != 0) putLe32(b, r.fcs);
  return b;
}

std::optional<uint32_t> crcFailure(const RspFields& r) {
  if (r.step == 0) return std::nullopt;
  Bytes b = rspBytes(r);
  // In CRC mode rspBytes ends with the 4 FCS bytes, so the CRC covers everything before them.
  const uint32_t c = mcore::crc32(b.data(), b.size() - 4);
  if (c != r.fcs) return c;
  return std::nullopt;
}

// Checks in order: FCS, command echo, sequence, CID pair, data length, NACK, then the lengths of
// specific commands. It dumps only on a command mismatch or on a pass.
long long checkResponse(CheckIo& io, const RspFields& r, unsigned cmdCommand, unsigned cmdSequence,
                        const Codes& c) {
  auto fail = [&](long long code, const std::string& text = {}) {
    if (!text.empty()) io.logError(text);
    return code;
  };
  if (auto bad = crcFailure(r)) return fail(c.CrcCheckError, format("FCS:0x%x, self.FCS:0x%x", *bad, r.fcs));
  if (r.command != cmdCommand) {
    io.logError(format("CheckRsp Fail:self.Command=0x%x Cmd.Command=0x%x", r.command, cmdCommand));
    io.dump();
    return c.CommandMissMatchErr;
  }
  if (cmdCommand != kDownloadDataCmd && r.sequence != cmdSequence)
    return fail(c.SequenceCheckError, format("Cmd.Command=0x%x self.Sequence=0x%x, Cmd.Sequence=0x%x", cmdCommand,
                                             r.sequence, cmdSequence));
  // A data answer carries the command's sequence plus one, modulo 256; e.g. 0xFF expects 0x00.
  if (cmdCommand == kDownloadDataCmd && r.sequence != ((cmdSequence + 1) & 0xFF)) {
    io.logError(format("DownloadDataCmd: self.Sequence=0x%x, Cmd.Sequence=0x%x", r.sequence, cmdSequence));
    return fail(c.SequenceCheckError, format("CheckRsp: Status is %u", r.status));
  }
  if (r.cid != kCIDV || r.ncid != kNCIDV) return fail(c.CommandIDError);
  if (r.lenth > kMaxRspDataLen) return fail(c.RspDataLenErr);
  // Returns kNACK (1) itself rather than a value from Codes.
  if (r.status == kNACK) return fail(kNACK, "CheckRsp: Status is Nack");
  if (r.command == kGetVersionCmd && r.lenth != 12)
    return fail(c.RspDataLenErr, format("GetVersionCmd: self.Lenth=0x%x, not match len 0x0c", r.lenth));
  if (r.command == kSelImageCmd && r.lenth != 4)
    return fail(c.RspDataLenErr, format("SelImageCmd: self.Lenth=0x%x, not match len 0x04", r.lenth));
  // The exchange decodes four bytes of a data-head answer: a shorter one must not pass.
  if (r.command == kDataHeadCmd && r.lenth < 4)
    return fail(c.RspDataLenErr, format("DataHeadCmd: self.Lenth=0x%x, less than 0x04", r.lenth));
  io.dump();
  return 0;
}

long long checkDoneResponse(const RspFields& r, const Codes& c) {
  if (r.command != kDoneCmd) return c.CommandMissMatchErr;
  if (r.cid != kLPCCIDV || r.ncid != kLPCNCIDV) return c.CommandIDError;
  return 0;
}

// Cuts the bytes from hdsize to size into 64 KiB parts; only the last part can be shorter.
std::vector<Part> planBodyParts(size_t size, size_t hdsize) {
  std::vector<Part> parts;
  if (size <= hdsize) return parts;
  size_t offset = hdsize, remain = size - hdsize;
  while (remain > 0) {
    const size_t n = remain > kDownloadPartSize ? kDownloadPartSize : remain;
    parts.push_back({offset, n});
    offset += n;
    remain -= n;
  }
  return parts;
}

}  // namespace dld
