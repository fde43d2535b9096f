#pragma once
// The download manager's bookkeeping: one record per image type (state, error value, processed
// size), the sync detection that holds the chosen image's failure pending while the line tries to
// sync again, the boot's vague establishment and the progress line. Records and the sync
// detection's state live in the host's objects; these procedures decide what changes and what is
// logged, in the order the host sees it.
#include <cstddef>
#include <string>

#include "mcore/log_level.hpp"

namespace dld {

using Level = mcore::Level;

// A record's download state: the host's gdldidle .. gdldfailsynfail.
enum class DldState { Idle, Start, Success, Fail, Skip, FailSyncing, FailSyncSuc, FailSyncFail };
// The sync detection's steps, numbered as the host's SyncDetInfo numbers them.
enum class SyncStep { None = 0, Idle = 1, Doing = 2, Finish = 3 };

constexpr long long kDefaultMaxPreambleCount = 16;  // preamble retries until the line's own setting
// The agent's boot image: its bytes are not part of the line's processed size.
constexpr const char kAgentBootType[] = "agentboot";

// The manager's sync-detection object (tReSyncInfo).
struct SyncIo {
  virtual ~SyncIo() = default;
  // IsSyncDetMatch(step, the image), or with no image (any image) when ofImage is false.
  virtual bool syncMatch(SyncStep, bool ofImage) = 0;
  virtual void setSyncStep(SyncStep) = 0;
  virtual void setSyncImage() = 0;  // the image becomes the one the detection watches
  virtual void setSyncEnabled(bool) = 0;
};

// One image's record, found by the image's type in the manager's records.
struct RecordIo : SyncIo {
  virtual void log(Level, const std::string&) = 0;
  virtual std::string imageType() = 0;  // the image's type as text
  virtual void newRecord() = 0;         // a fresh record under the image's type
  virtual bool findRecord() = 0;        // false when the type has no record
  // On the record found: its state, its error value (0, or the caller's), its processed size.
  virtual void setState(DldState) = 0;
  virtual void setGivenState() = 0;
  virtual void clearError() = 0;
  virtual void setGivenError() = 0;
  virtual void setGivenProcSize() = 0;
  virtual void markSyncDetecting() = 0;  // the manager's own SetDLDSynDeting(image)
};

void initRecord(RecordIo& io);          // DLDStatInit: the first image after a start is watched
void setGivenState(RecordIo& io);       // SetDLDState
void markStart(RecordIo& io);           // SetDLDStart .. SetDLDSkip: the state, error value 0
void markSuccess(RecordIo& io);
void markIdle(RecordIo& io);
void markSkip(RecordIo& io);
void setProcSize(RecordIo& io);         // SetDLDProcSize
void markFail(RecordIo& io);            // SetDLDFail: pending while its image is watched
void markSyncDetecting(RecordIo& io);   // SetDLDSynDeting
void markSyncDetectSuc(RecordIo& io);   // SetDLDSynDetSuc: keeps the recorded cause
void markSyncDetectFail(RecordIo& io);  // SetDLDSynDetFail: records the caller's cause
void startSyncDetection(SyncIo& io);    // SetDLDSynDetStepStart
void endSyncDetection(SyncIo& io);      // SetDLDSynDetStepEnd

// ---- the line's processed size ----------------------------------------------------------------
struct ProcSizeIo {
  virtual ~ProcSizeIo() = default;
  virtual void log(Level, const std::string&) = 0;
  virtual size_t records() = 0;  // the records of one moment, in the host's order
  virtual bool typeIs(size_t i, const char* type) = 0;
  virtual std::string typeText(size_t i) = 0;
  // Adds record i's processed size to the sum the host keeps; the size as text.
  virtual std::string addProcSize(size_t i) = 0;
};

// GetDLDProcSize: the sum of every record but the agent boot's, one line per record summed.
void sumProcSizes(ProcSizeIo& io);

// ---- the boot's vague establishment -----------------------------------------------------------
struct BootEstIo {
  virtual ~BootEstIo() = default;
  virtual bool detectModeIs(long long mode) = 0;  // the line's detection mode, asked once
  virtual void setBootVagueEst(bool) = 0;
};

// UpdateBootVagEstPara: detection modes 1 and 2 have the boot established vaguely.
void updateBootVagueEst(BootEstIo& io);

// ---- progress ---------------------------------------------------------------------------------
struct ProgressIo {
  virtual ~ProgressIo() = default;
  virtual void log(Level, const std::string&) = 0;
  // Called while an exception is being handled: whether it is an ordinary failure of the host
  // (not an interrupt or an exit, which go on to the caller).
  virtual bool ordinaryFailure() = 0;
  // The image's total size and what of it is sent (total less the remaining length).
  virtual void sizes(double& total, double& sent) = 0;
  virtual std::string fileName() = 0;  // the last part of the image body's path
};

// ShowDldImgPer: the percent line and an empty line; nothing for an image of no size. Progress is
// cosmetic: an ordinary failure drops it.
void showPercent(ProgressIo& io);

}  // namespace dld
