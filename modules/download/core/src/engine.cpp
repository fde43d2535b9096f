/*
 * Reads response frames from the port, runs one command's send, receive and check loop with
 * retries, sends the idle word until the target echoes it, drives the establishment commands for
 * an image's bytes, and downloads an image as a head followed by a body. Each procedure works only
 * through its Io object, which holds the host's command, response and port. runEstablishment calls
 * its exchanges in a fixed order: GetVersion, SelImage, VerifyImage, then DataHead and Data pairs,
 * then Done. tryDownload and tryDownloadForm record start, processed size, failure or success on
 * the image's record around each download call.
 */
#include "dldcore/engine.hpp"

#include <algorithm>

#include "mcore/hex.hpp"
#include "zcommon/time_scale.hpp"

namespace dld {

// Suffix of runExchange's start and end trace lines.
static const char kStars[] = "      \t\t\t******";

// Reads in up to three steps: the 6-byte fixed part, then as many data bytes as its byte 5 gives,
// then a 4-byte FCS in CRC mode. A short read at any step returns UartReadWriteTimeOutErr. The
// exception is a short fixed read of exactly four bytes that form the global reset word, which
// returns DownloadBreakError. The result is 0 once data and FCS are stored.
long long readResponse(ResponseIo& io) {
  const Codes c = io.codes();
  mcore::Port& port = io.port();
  const mcore::Chunk fix = port.read(kRspFixLen);
  // Stored before the length check, so runExchange can tell a read of zero bytes (no answer at
  // all) from a partial one.
  io.setReadFixLen(fix.size);
  if (fix.size < kRspFixLen) {
    if (isGlobalReset(fix.data, fix.size)) {
      io.log(Level::Log, "GlobalReset");
      return c.DownloadBreakError;
    }
    io.log(Level::Error, "Rsp.RecvRsp:");
    io.log(Level::Error, format("MsgFix.__len__()=%zu", fix.size));
    return c.UartReadWriteTimeOutErr;
  }
  io.unpackFix(fix.data);
  const bool traceCmd = io.traceCmd();
  if (traceCmd) {
    io.log(Level::Log, "Rsp.RecvRsp:MsgFix");
    io.logFrame();
  }
  // Byte 5 of the fixed part is the data length; e.g. 0x0C asks for 12 more bytes.
  const size_t n = fix.data[5];
  const mcore::Chunk data = port.read(n);
  if (data.size < n) {
    io.log(Level::Error, "Rsp.RecvRsp:");
    io.log(Level::Error, format("MsgData.__len__()=%zu", data.size));
    return c.UartReadWriteTimeOutErr;
  }
  if (!io.crcMode()) {
    // First-stage responses carry no FCS, so 0 is stored in its place.
    io.setFcs(0);
  } else {
    const mcore::Chunk fcs = port.read(kRspCrcLen);
    if (fcs.size < kRspCrcLen) {
      io.log(Level::Error, "Rsp.RecvRsp:");
      io.log(Level::Error, format("FCSData.__len__()=%zu", fcs.size));
      return c.UartReadWriteTimeOutErr;
    }
    io.setFcs(getLe32(fcs.data, 4));
  }
  // The data is stored only after every read has succeeded.
  io.setData(data);
  if (traceCmd) {
    io.log(Level::Log, "Rsp.RecvRsp:Msg");
    io.logFrame();
  }
  return 0;
}

long long runExchange(ExchangeIo& io) {
  const Codes c = io.codes();
  constexpr int kMaxErrCount = 4;
  int errCount = 0, rspNoCount = 0;
  long long ret = 0;
  if (io.traceCmd()) {
    io.log(Level::Log, std::string("MsgProcess Start") + kStars);
    io.dumpFix();
    io.log(Level::Log, "MsgProcess Sending  \t\t\t******");
  }
  for (;;) {
    ret = 0;
    if (errCount > kMaxErrCount) {
      ret = c.MsgMaxCntErr;
      io.log(Level::Error, format("MsgProcess: RecvRsp Ret=0x%llx, exceed MaxErrCount=%d ", ret, kMaxErrCount));
      break;
    }
    io.rspReset();
    io.flushInput();
    // The attempt number lets encodeCommand's test hooks corrupt attempts 0, 1 and 2 in turn.
    io.setErrCount(errCount);
    io.updateSequence();
    io.send();
    if (io.cmdCommand() == kDisconnectCmd) io.send();

    ret = io.recv();
    if (ret != 0) {
      ++errCount;
      io.sleep(1.0);
      // Zero fixed bytes means the target did not answer. E.g. on the third such attempt the loop
      // pauses another 1.2 s and returns the receive error.
      if (io.readFixLen() == 0) {
        ++rspNoCount;
        if (rspNoCount >= 3) {
          io.log(Level::Error, format("MsgProcess: RecvRsp RspNoCount %d, return ", rspNoCount));
          io.sleep(1.2);
          break;
        }
      }
      io.log(Level::Error, format("MsgProcess: RecvRsp Ret=0x%llx", ret));
      continue;
    }

    ret = io.check();
    // In port step 1 the agent may answer Done with its own CID pair, which checkResponse reports
    // as CommandIDError. checkDone accepts that answer when its command is Done and its CID/NCID
    // are the LPC values.
    if (io.portStep() == 1 && io.cmdCommand() == kDoneCmd && ret == c.CommandIDError) {
      if (io.checkDone() == 0) {
        io.log(Level::Log, "MsgProcess: CheckRsp Receive LPC Done Rsp");
        // The agent's own Done answer: success only when it did not refuse.
        ret = io.rspStatus() == 0 ? 0 : c.CommandIDError;
        break;
      }
      ++errCount;
      io.log(Level::Error, format("MsgProcess: CheckRsp Ret=0x%llx", ret));
      continue;
    }
    if (ret != 0) {
      ++errCount;
      io.log(Level::Error, format("MsgProcess: CheckRsp Ret=0x%llx", ret));
      io.sleep(0.1);
      continue;
    }
    io.storeAnswer(io.rspCommand());
    break;
  }
  if (io.rspCommand() == kDownloadDataCmd)
    io.advanceDownSequence();
  else
    io.advanceOtherSequence();
  if (io.traceCmd()) io.log(Level::Log, std::string("MsgProcess End") + kStars);
  return ret;
}

const PreambleTexts kPreSyncTexts = {
    "DLDPreSync Preamble Send", "DLDPreSync Preamble Received Rsp", "DLDPreSync break",
    "DLDPreSync Sync Success",  "DLDPreSync Preamble Received Rsp err:%s ", true};
const PreambleTexts kIdleTexts = {"Preamble Send",        "Preamble Received Rsp",         "Peamble Sync break",
                                  "Peamble Sync Success", "Preamble Received Rsp err:%s ", false};

// Timeout for preamble reads: the scaled time, but never below the smaller of the given seconds
// and 0.15 s. E.g. if 5 s scales to 0.05 s, the result is 0.15 s.
double preambleTimeout(double seconds) {
  return std::max(zcommon::scaledSeconds(seconds), std::min(seconds, 0.15));
}

// Each attempt writes the word twice (8 bytes) and reads 4 bytes. It stops with 0 on an echo of
// the word, with DownloadBreakError on the global reset word, or with kPreambleNoRspErr once
// errCount passes maxErrCount. A short read and a wrong word each count one error. A wrong word
// also flushes both directions before the next try.
long long runPreamble(PreambleIo& io, uint32_t word, long long maxErrCount, const PreambleTexts& t) {
  const Codes c = io.codes();
  long long errCount = 0, retValue = 0;
  if (io.tracePreambleDisable() == 0) io.trace(t.send);
  uint8_t w[4];
  // Little-endian order, the same order getLe32 uses below to compare the echo.
  for (int i = 0; i < 4; ++i) w[i] = static_cast<uint8_t>(word >> (8 * i));
  mcore::Port& port = io.port();
  port.flush();
  // The guard keeps the port's earlier timeout for restore() below. Of the two settings that
  // follow, the 0.5 s one is in effect for the reads.
  mcore::TimeoutGuard guard(port);
  port.setTimeout(preambleTimeout(5));
  port.setTimeout(preambleTimeout(0.5));
  for (;;) {
    if (errCount > maxErrCount) {
      retValue = kPreambleNoRspErr;
      break;
    }
    port.write(w, 4);
    port.write(w, 4);
    if (io.traceSendData()) {
      io.traceTime();
      uint8_t both[8] = {w[0], w[1], w[2], w[3], w[0], w[1], w[2], w[3]};
      if (t.sentTraceToStdout)
        io.printLine(mcore::hex_lower(both, 8));
      else
        io.log(Level::Log, mcore::hex_lower(both, 8));
    }
    const mcore::Chunk got = port.read(4);
    const Bytes msg(got.data, got.data + got.size);
    if (msg.size() < 4) {
      ++errCount;
      continue;
    }
    if (io.tracePreambleDisable() == 0) io.trace(t.received);
    if (isGlobalReset(msg.data(), msg.size())) {
      io.log(Level::Log, "GlobalReset");
      io.log(Level::Error, t.brk);
      retValue = c.DownloadBreakError;
      break;
    }
    if (getLe32(msg.data(), 4) == word) {
      if (io.traceRspData()) {
        io.traceTime();
        io.log(Level::Log, t.success);
        io.log(Level::Log, mcore::hex_lower(msg.data(), msg.size()));
      }
      break;
    }
    io.log(Level::Error, format(t.wrong, mcore::hex_lower(msg.data(), msg.size()).c_str()));
    ++errCount;
    port.flush();
    port.flushInput();
  }
  guard.restore();
  return retValue;
}

// PreSync always uses the CRC-mode idle word, whatever the port's step.
long long runPreSync(PreambleIo& io) { return runPreamble(io, kIdleWordCrc, kPreSyncMaxErrCount, kPreSyncTexts); }

long long runIdleProcess(PreambleIo& io, bool firstStage, long long maxErrCount) {
  return runPreamble(io, firstStage ? kIdleWordFirstStage : kIdleWordCrc, maxErrCount, kIdleTexts);
}

// Any failing exchange dumps everything and returns its code. A target that selects an image other
// than imageId returns UnknownImageError without a dump. The data loop sends bufferLen bytes from
// curLen after each data head until dataLen bytes are sent.
long long runEstablishment(EstablishIo& io, size_t dataLen, unsigned long long imageId) {
  const Codes c = io.codes();
  long long ret = 0;
  io.flushPort();
  io.updateSize(dataLen);
  auto failed = [&](long long r) {
    io.dumpAll();
    return r;
  };
  if ((ret = io.exchangePlain(kGetVersionCmd)) != 0) return failed(ret);
  if ((ret = io.exchangePlain(kSelImageCmd)) != 0) return failed(ret);
  if (io.curImageId() != imageId) {
    io.log(Level::Error, format("Info.CurImageId=0x%llx invalid, required ImageId %llx", io.curImageId(), imageId));
    return c.UnknownImageError;
  }
  if ((ret = io.exchangePlain(kVerifyImageCmd)) != 0) return failed(ret);
  for (;;) {
    if ((ret = io.exchangeDataHead()) != 0) return failed(ret);
    const unsigned long long cur = io.curLen();
    // A buffer length of 0 while bytes remain would repeat the loop for ever.
    if (io.bufferLen() == 0 && cur < dataLen) {
      io.dumpAll();
      io.log(Level::Error, format("DLDEstablishProcess: BufferLen 0, remain 0x%llx", dataLen - cur));
      return c.RspDataLenErr;
    }
    // The last piece is cut to what remains; e.g. dataLen 0x1000, cur 0xF00 and buffer 0x200 give
    // 0x100.
    if (cur + io.bufferLen() > dataLen) io.setBufferLen(dataLen - cur);
    const unsigned long long n = io.bufferLen();
    if (io.traceCmd())
      io.log(Level::Log, format("DLDEstablishProcess:Sending data[0x%llx:0x%llx]", cur, cur + n));
    if ((ret = io.exchangeData(static_cast<size_t>(cur), static_cast<size_t>(n))) != 0) return failed(ret);
    io.setCurLen(cur + n);
    if (cur + n >= dataLen) break;
    // Reached only while bytes remain, so the last piece is followed directly by Done.
    io.updateRemain();
  }
  if ((ret = io.exchangePlain(kDoneCmd)) != 0) return failed(ret);
  return 0;
}

}  // namespace dld

namespace dld {

namespace {
// An image no larger than its head has no body: refused before anything is sent.
long long refuseTooSmall(ImageIo& io, long long size) {
  io.log(Level::Error, format("imginfo.size=%lld too small", size));
  const long long err = io.imageSizeErr();
  io.setFail(err);
  return err;
}
}  // namespace

// Downloads bytes 0..hdsize as the Tim image, then the rest as one Obm download. The processed
// size is recorded after each step. Any failure is recorded on the image and returned.
long long tryDownload(ImageIo& io, long long size, long long hdsize) {
  io.log(Level::Log, format("image size=%lld, hdsize=%lld", size, hdsize));
  if (size <= hdsize) return refuseTooSmall(io, size);
  io.holdData();
  const bool vague = io.vagueEstablishment();
  io.setStart();
  if (vague) io.log(Level::Log, "GetBootVagEstPara " + io.vagueEstablishmentText());
  // Only the head download may use the vague establishment.
  long long ret = io.download(0, hdsize, ImageId::Tim, vague);
  if (ret != 0) {
    io.setFail(ret);
    return ret;
  }
  io.setProcSize(hdsize);
  ret = io.download(hdsize, size - hdsize, ImageId::Obm, false);
  if (ret != 0) {
    io.setFail(ret);
    return ret;
  }
  io.setProcSize(size);
  io.setSuccess();
  return 0;
}

// Works like tryDownload, but sends the body in 64 KiB parts under the caller's image id, pauses
// after each part, and logs a progress line and a percent after every step. Start is set before
// the size check, so an image that is too small is recorded as started and then failed.
long long tryDownloadForm(ImageIo& io, long long size, long long hdsize) {
  auto progressLine = [&](long long remain, long long offset) {
    io.log(Level::Log, format("imginfo.size=%lld, RemainLen=%lld, Offset=%lld", size, remain, offset));
  };
  io.log(Level::Log, format("image size=%lld, hdsize=%lld", size, hdsize));
  io.log(Level::Log, "");
  progressLine(size, 0);
  io.showPercent(size);
  io.setStart();
  if (size <= hdsize) return refuseTooSmall(io, size);
  io.holdData();
  long long ret = io.download(0, hdsize, ImageId::Tim, false);
  if (ret != 0) {
    io.setFail(ret);
    return ret;
  }
  io.setProcSize(hdsize);
  long long remain = size - hdsize;
  progressLine(remain, hdsize);
  io.showPercent(remain);
  // E.g. size 0x25000 and hdsize 0x1000 give the parts 0x1000+0x10000, 0x11000+0x10000 and
  // 0x21000+0x4000.
  for (const Part& part : planBodyParts(static_cast<size_t>(size), static_cast<size_t>(hdsize))) {
    const long long offset = static_cast<long long>(part.offset), length = static_cast<long long>(part.length);
    ret = io.download(offset, length, ImageId::Caller, false);
    if (ret != 0) {
      io.setFail(ret);
      return ret;
    }
    // Pause for the target to store the part, scaled by the context's sleep.
    io.sleep(kPartPause);
    remain -= length;
    io.setProcSize(size - remain);
    // The progress line shows the next part's offset, except after the last part.
    progressLine(remain, remain > 0 ? offset + length : offset);
    io.showPercent(remain);
  }
  io.setSuccess();
  return 0;
}

}  // namespace dld
