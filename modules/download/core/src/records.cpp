/*
 * Applies the download records' state changes through RecordIo and SyncIo. Each record procedure
 * first finds the image's record; a missing record logs a mismatch line naming the procedure and
 * changes nothing. Sync detection runs in steps: startSyncDetection sets Idle, initRecord makes
 * the next image the watched one at Doing, and markFail of the watched image holds it as
 * FailSyncing. markSyncDetectSuc or markSyncDetectFail then moves the detection to Finish. The
 * file also sums the processed sizes, sets the boot's vague establishment and logs the percent
 * line.
 */
#include "dldcore/records.hpp"

#include <cmath>

#include "dldcore/frame.hpp"
#include "mcore/thread_end.hpp"

namespace dld {

namespace {

// The image's record, or false after the mismatch line of `op`.
bool record(RecordIo& io, const char* op) {
  if (io.findRecord()) return true;
  io.log(Level::Error, "ImageInfo " + io.imageType() + " mismatch when " + op + " ");
  return false;
}

// Sets the state and clears the error value to 0.
void mark(RecordIo& io, const char* op, DldState state) {
  if (!record(io, op)) return;
  io.setState(state);
  io.clearError();
}

// The end of the watched image's detection; nothing but a warning for any other image.
void endDetection(RecordIo& io, const char* op, DldState state, bool storeError) {
  if (!record(io, op)) return;
  // Acts only while the detection is at Doing for this image; any other image just gets the
  // warning.
  if (!io.syncMatch(SyncStep::Doing, true)) {
    io.log(Level::Warn, "ImageInfo " + io.imageType() + " " + op + " sync step not match");
    return;
  }
  io.setState(state);
  if (storeError) io.setGivenError();
  // Finish means a second end call for the same image only warns.
  io.setSyncStep(SyncStep::Finish);
  io.log(Level::Debug, "ImageInfo " + io.imageType() + " " + op);
}

std::string percentLine(const std::string& name, double sent, double total) {
  // Truncates toward zero; e.g. sent 3 of total 8 gives 37.5 and prints 37%.
  const double pct = 100.0 * sent / total;
  return format("{%s-percent files transferred   %lld%%}", name.c_str(), static_cast<long long>(std::trunc(pct)));
}

}  // namespace

void initRecord(RecordIo& io) {
  io.newRecord();
  // Matches only while the step is Idle, and it becomes Doing here, so only the first record after
  // a start is watched.
  if (io.syncMatch(SyncStep::Idle, false)) {
    io.setSyncImage();
    io.setSyncStep(SyncStep::Doing);
  }
}

void setGivenState(RecordIo& io) {
  if (record(io, "SetDLDState")) io.setGivenState();
}

void markStart(RecordIo& io) { mark(io, "SetDLDStart", DldState::Start); }
void markSuccess(RecordIo& io) { mark(io, "SetDLDSuccess", DldState::Success); }
void markIdle(RecordIo& io) { mark(io, "SetDLDIdle", DldState::Idle); }
void markSkip(RecordIo& io) { mark(io, "SetDLDSkip", DldState::Skip); }

void setProcSize(RecordIo& io) {
  if (record(io, "SetDLDProcSize")) io.setGivenProcSize();
}

void markFail(RecordIo& io) {
  if (!record(io, "SetDLDFail")) return;
  // markSyncDetecting clears the error value, so the given error must be set after it.
  if (io.syncMatch(SyncStep::Doing, true)) {
    io.markSyncDetecting();
    // Held as pending, but the cause stays visible to the line's error accessor.
    io.setGivenError();
    return;
  }
  io.setState(DldState::Fail);
  io.setGivenError();
  io.log(Level::Debug, "ImageInfo " + io.imageType() + " SetDLDFail");
}

void markSyncDetecting(RecordIo& io) {
  if (!record(io, "SetDLDSynDetingl")) return;
  io.setState(DldState::FailSyncing);
  io.clearError();
  io.log(Level::Debug, "ImageInfo " + io.imageType() + " SetDLDSynDeting");
  io.setSyncStep(SyncStep::Doing);
}

void markSyncDetectSuc(RecordIo& io) { endDetection(io, "SetDLDSynDetSuc", DldState::FailSyncSuc, false); }
void markSyncDetectFail(RecordIo& io) { endDetection(io, "SetDLDSynDetFail", DldState::FailSyncFail, true); }

void startSyncDetection(SyncIo& io) {
  io.setSyncStep(SyncStep::Idle);
  io.setSyncEnabled(true);
}

void endSyncDetection(SyncIo& io) {
  io.setSyncStep(SyncStep::None);
  io.setSyncEnabled(false);
}

void sumProcSizes(ProcSizeIo& io) {
  const size_t n = io.records();
  for (size_t i = 0; i < n; ++i) {
    // The agent boot's bytes are left out of the sum, and no line is logged for them.
    if (io.typeIs(i, kAgentBootType)) continue;
    const std::string size = io.addProcSize(i);
    io.log(Level::Log, "imgtype " + io.typeText(i) + " processize " + size + " ");
  }
}

void updateBootVagueEst(BootEstIo& io) { io.setBootVagueEst(io.detectModeIs(1) || io.detectModeIs(2)); }

void showPercent(ProgressIo& io) {
  try {
    double total = 0, sent = 0;
    io.sizes(total, sent);
    const std::string name = io.fileName();
    // A negative sent size is shown as 0%.
    if (sent < 0) sent = 0;
    if (total > 0) {
      io.log(Level::Log, percentLine(name, sent, total));
      io.log(Level::Log, "");
    }
  } catch (abi::__forced_unwind&) {
    throw;  // the host ends this thread: nothing of the handler may run
  } catch (...) {
    // Interrupts and exits go on to the caller; only an ordinary failure is dropped.
    if (!io.ordinaryFailure()) throw;
  }
}

}  // namespace dld
