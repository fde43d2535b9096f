/*
 * Drives the download-record entry points against a Host that keeps records in a map keyed by
 * image type and appends every call and log line to a trail, so each test compares the exact order
 * of state changes, sync-step changes and messages. Every entry must be preceded by on(), which
 * picks the image and given value and clears the cached record pointer. Sync detection runs in
 * order: startSyncDetection enables it, the first initRecord after it watches that image and moves
 * the step to Doing, a failure on that image becomes pending, and markSyncDetectSuc or
 * markSyncDetectFail settles it. The later tests drive processed-size summing, the boot
 * vague-establishment switch and the percent line through their own scripted Io types.
 */
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "dldcore/frame.hpp"
#include "dldcore/records.hpp"

using namespace dld;

namespace {

using Trail = std::vector<std::string>;

// The fields the entries write for one image: state, error cause and processed size; a fresh
// record is Idle with both numbers 0.
struct Record {
  DldState state = DldState::Idle;
  long long err = 0, procSize = 0;
};

// The host's side: records by type and a sync-detection object that matches as the module's own
// SyncDetInfo does. One instance per manager; `on(type, given)` picks the image an entry is about.
struct Host : RecordIo {
  std::map<std::string, Record> records;
  // Sync-detection state that syncMatch reads all three of; startSyncDetection leaves the step
  // Idle until an image is watched.
  SyncStep step = SyncStep::Idle;
  bool enabled = false;
  std::optional<std::string> watched;
  std::string type;
  long long given = 0;
  // Set only by findRecord; every setter dereferences it, so an entry must find the record first
  // and stop on a miss, which the first test checks by expecting no records.
  Record* rec = nullptr;
  Trail trail;  // calls and log lines

  // Returns *this so a test reads as entry(h.on("boot", 5)); the given value defaults to 0.
  Host& on(const std::string& t, long long g = 0) {
    type = t;
    given = g;
    rec = nullptr;
    return *this;
  }
  void log(Level l, const std::string& s) override {
    // The prefix is picked by the level's integer value, so trails show "E:", "W:" or "D:" before
    // the text.
    static const char* const tag[] = {"L:", "D:", "W:", "E:", "C:"};
    trail.push_back(tag[static_cast<int>(l)] + s);
  }
  std::string imageType() override { return type; }
  // Replaces any record of the same type with a fresh Idle one.
  void newRecord() override {
    trail.push_back("new");
    records[type] = Record{};
  }
  bool findRecord() override {
    auto it = records.find(type);
    rec = it == records.end() ? nullptr : &it->second;
    return rec != nullptr;
  }
  void setState(DldState s) override {
    // Logs the state's integer, so in the trails 3 is Fail, 5 FailSyncing, 6 FailSyncSuc and 7
    // FailSyncFail.
    trail.push_back(format("state %d", static_cast<int>(s)));
    rec->state = s;
  }
  // The given number is reinterpreted as a state; the second test's 4 yields Skip.
  void setGivenState() override { setState(static_cast<DldState>(given)); }
  void clearError() override { rec->err = 0; }
  void setGivenError() override { rec->err = given; }
  void setGivenProcSize() override { rec->procSize = given; }
  // Records the call, then runs the module's own function on this host, so a watched failure's
  // trail shows "SetDLDSynDeting" before that function's output.
  void markSyncDetecting() override {  // the manager's own method, on the same image
    trail.push_back("SetDLDSynDeting");
    dld::markSyncDetecting(*this);
  }
  // With ofImage false the image check is skipped; otherwise only the watched type matches, and a
  // disabled detection never matches.
  bool syncMatch(SyncStep s, bool ofImage) override {
    return (!ofImage || watched == type) && enabled && step == s;
  }
  void setSyncStep(SyncStep s) override {
    trail.push_back(format("step %d", static_cast<int>(s)));
    step = s;
  }
  void setSyncImage() override { watched = type; }
  void setSyncEnabled(bool on) override { enabled = on; }

  // at() throws when the image has no record, so call it only after initRecord.
  std::pair<DldState, long long> of(const std::string& t) const {
    const Record& r = records.at(t);
    return {r.state, r.err};
  }
};

}  // namespace

TEST(DownloadRecords, EveryEntryOnAnImageWithoutRecordLogsItsMismatch) {
  struct Row {
    void (*entry)(RecordIo&);
    const char* op;
  };
  const std::vector<Row> rows = {
      {markStart, "SetDLDStart"},       {markSuccess, "SetDLDSuccess"},
      {markIdle, "SetDLDIdle"},         {markSkip, "SetDLDSkip"},
      {setGivenState, "SetDLDState"},   {setProcSize, "SetDLDProcSize"},
      {markFail, "SetDLDFail"},         {markSyncDetecting, "SetDLDSynDetingl"},
      {markSyncDetectSuc, "SetDLDSynDetSuc"}, {markSyncDetectFail, "SetDLDSynDetFail"},
  };
  // A fresh host per row keeps one entry's effects out of the next.
  for (const Row& row : rows) {
    Host h;
    startSyncDetection(h);
    // Detection is enabled so the sync entries meet a running detection, and the trail is cleared
    // so only the entry's own output is compared.
    h.trail.clear();
    row.entry(h.on("boot", 5));
    EXPECT_EQ(h.trail, Trail{std::string("E:ImageInfo boot mismatch when ") + row.op + " "}) << row.op;
    EXPECT_TRUE(h.records.empty()) << row.op;
    EXPECT_EQ(h.step, SyncStep::Idle) << row.op;
  }
}

TEST(DownloadRecords, PlainEntriesSetStateAndValues) {
  struct Row {
    void (*entry)(RecordIo&);
    DldState state;
  };
  for (const Row& row : std::vector<Row>{{markStart, DldState::Start},
                                         {markSuccess, DldState::Success},
                                         {markIdle, DldState::Idle},
                                         {markSkip, DldState::Skip}}) {
    Host h;
    initRecord(h.on("boot"));
    // A nonzero error proves that each plain entry resets it to 0.
    h.records["boot"].err = 0x123;
    row.entry(h.on("boot"));
    EXPECT_EQ(h.of("boot"), std::make_pair(row.state, 0LL)) << static_cast<int>(row.state);
  }
  // Without startSyncDetection no sync match can succeed, so the failure is written directly.
  Host h;  // no detection running: a failure is recorded at once, with its line
  initRecord(h.on("boot"));
  markFail(h.on("boot", 0x201));
  EXPECT_EQ(h.of("boot"), std::make_pair(DldState::Fail, 0x201LL));
  EXPECT_EQ(h.trail, (Trail{"new", "state 3", "D:ImageInfo boot SetDLDFail"}));
  // Only the state changes: the error stays 0x201.
  setGivenState(h.on("boot", 4));
  setProcSize(h.on("boot", 70000));
  EXPECT_EQ(h.of("boot"), std::make_pair(DldState::Skip, 0x201LL));
  EXPECT_EQ(h.records["boot"].procSize, 70000);
}

TEST(DownloadRecords, SyncDetectionHoldsTheWatchedImagesFailure) {
  Host h;
  startSyncDetection(h);
  EXPECT_TRUE(h.enabled);
  initRecord(h.on("agentboot"));  // the first image after the start is watched
  // The second image leaves the watched one unchanged.
  initRecord(h.on("bootloader"));
  EXPECT_EQ(h.watched, "agentboot");
  EXPECT_EQ(h.step, SyncStep::Doing);
  h.trail.clear();

  markFail(h.on("bootloader", 0x201));  // not watched: fails at once
  markFail(h.on("agentboot", 0x10A));   // watched: pending, its cause kept
  // The watched failure goes through markSyncDetecting: state FailSyncing, its log line, then step
  // 2.
  EXPECT_EQ(h.trail, (Trail{"state 3", "D:ImageInfo bootloader SetDLDFail", "SetDLDSynDeting", "state 5",
                            "D:ImageInfo agentboot SetDLDSynDeting", "step 2"}));
  EXPECT_EQ(h.of("agentboot"), std::make_pair(DldState::FailSyncing, 0x10ALL));
  h.trail.clear();

  markSyncDetectSuc(h.on("bootloader"));  // not watched: a warning, nothing changes
  markSyncDetectSuc(h.on("agentboot"));
  EXPECT_EQ(h.trail, (Trail{"W:ImageInfo bootloader SetDLDSynDetSuc sync step not match", "state 6", "step 3",
                            "D:ImageInfo agentboot SetDLDSynDetSuc"}));
  // The unmatched success left the other image's failure and cause untouched.
  EXPECT_EQ(h.of("bootloader"), std::make_pair(DldState::Fail, 0x201LL));
  EXPECT_EQ(h.of("agentboot"), std::make_pair(DldState::FailSyncSuc, 0x10ALL));

  markFail(h.on("agentboot", 0x105));  // detection finished: fails normally
  EXPECT_EQ(h.of("agentboot"), std::make_pair(DldState::Fail, 0x105LL));
}

TEST(DownloadRecords, SyncDetectionFailureAndEnd) {
  Host h;
  startSyncDetection(h);
  initRecord(h.on("agentboot"));
  markFail(h.on("agentboot", 0x101));
  h.trail.clear();
  markSyncDetectFail(h.on("agentboot", 0x307));  // records its own cause
  EXPECT_EQ(h.of("agentboot"), std::make_pair(DldState::FailSyncFail, 0x307LL));
  EXPECT_EQ(h.trail, (Trail{"state 7", "step 3", "D:ImageInfo agentboot SetDLDSynDetFail"}));

  Host ended;  // a detection ended before the failure: recorded directly
  startSyncDetection(ended);
  initRecord(ended.on("agentboot"));
  endSyncDetection(ended);
  EXPECT_FALSE(ended.enabled);
  EXPECT_EQ(ended.step, SyncStep::None);
  markFail(ended.on("agentboot", 0x108));
  EXPECT_EQ(ended.of("agentboot"), std::make_pair(DldState::Fail, 0x108LL));

  Host never;  // no detection started: nothing is watched
  initRecord(never.on("agentboot"));
  // initRecord without a started detection never watches an image, so the optional stays empty.
  EXPECT_FALSE(never.watched);
}

// ---- processed size, vague establishment, progress -----------------------------------------

namespace {
// Each record is a type and a size; addProcSize adds into sum and returns the text that appears in
// the log line.
struct ScriptedSizes : ProcSizeIo {
  std::vector<std::pair<std::string, long long>> recs;
  long long sum = 0;
  Trail lines;
  void log(Level, const std::string& s) override { lines.push_back(s); }
  size_t records() override { return recs.size(); }
  bool typeIs(size_t i, const char* t) override { return recs[i].first == t; }
  std::string typeText(size_t i) override { return recs[i].first; }
  std::string addProcSize(size_t i) override {
    sum += recs[i].second;
    return std::to_string(recs[i].second);
  }
};
}  // namespace

TEST(DownloadProcSize, SumLeavesOutTheAgentBoot) {
  ScriptedSizes io;
  // 5000 for agentboot is left out, giving 70000 + 0 = 70000; the zero-size record is still
  // logged.
  io.recs = {{"agentboot", 5000}, {"bootloader", 70000}, {"system", 0}};
  sumProcSizes(io);
  EXPECT_EQ(io.sum, 70000);
  EXPECT_EQ(io.lines, (Trail{"imgtype bootloader processize 70000 ", "imgtype system processize 0 "}));
}

TEST(DownloadBootEst, DetectModes) {
  struct Io : BootEstIo {
    long long mode = 0;
    // Starts at -1 so a skipped setBootVagueEst call fails the comparison; true and false store 1
    // and 0.
    int set = -1;
    bool detectModeIs(long long m) override { return mode == m; }
    void setBootVagueEst(bool on) override { set = on; }
  };
  // Modes 1 and 2 turn vague establishment on; 0 and 3 turn it off with an explicit call.
  for (auto [mode, est] : std::vector<std::pair<long long, int>>{{0, 0}, {1, 1}, {2, 1}, {3, 0}}) {
    Io io;
    io.mode = mode;
    updateBootVagueEst(io);
    EXPECT_EQ(io.set, est) << mode;
  }
}

namespace {
struct OrdinaryError {};  // the host's ordinary failure
struct CtrlC {};          // the host's interrupt
enum class Fails { No, Ordinary, Interrupt };

struct ScriptedProgress : ProgressIo {
  double total = 0, sent = 0;
  Fails sizesFail = Fails::No, nameFail = Fails::No;
  Trail lines;
  static void raise(Fails f) {
    if (f == Fails::Ordinary) throw OrdinaryError{};
    if (f == Fails::Interrupt) throw CtrlC{};
  }
  void log(Level, const std::string& s) override { lines.push_back(s); }
  // The bare throw rethrows the exception being handled, so this is valid only from inside a
  // catch; it returns true only for OrdinaryError, false for CtrlC.
  bool ordinaryFailure() override {
    try {
      throw;
    } catch (const OrdinaryError&) {
      return true;
    } catch (...) {
      return false;
    }
  }
  void sizes(double& t, double& s) override {
    raise(sizesFail);
    t = total;
    s = sent;
  }
  std::string fileName() override {
    raise(nameFail);
    return "sys.bin";
  }
};
}  // namespace

TEST(DownloadProgress, PercentLineTable) {
  struct Row {
    double total, sent;
    Fails sizesFail;
    Trail lines;
  };
  // The percent truncates: 100 of 300 gives 33 and 2 of 3 gives 66; a negative sent count shows
  // 0%, a zero total prints nothing, and each line is followed by an empty one.
  const std::vector<Row> rows = {
      {300, 100, Fails::No, {"{sys.bin-percent files transferred   33%}", ""}},
      {300, 300, Fails::No, {"{sys.bin-percent files transferred   100%}", ""}},
      {3, 2, Fails::No, {"{sys.bin-percent files transferred   66%}", ""}},
      {300, -100, Fails::No, {"{sys.bin-percent files transferred   0%}", ""}},
      {0, 0, Fails::No, {}},
      {300, 100, Fails::Ordinary, {}},  // progress is cosmetic: dropped
  };
  for (const Row& row : rows) {
    ScriptedProgress io;
    io.total = row.total;
    io.sent = row.sent;
    io.sizesFail = row.sizesFail;
    showPercent(io);
    EXPECT_EQ(io.lines, row.lines) << row.total << " " << row.sent;
  }
  ScriptedProgress io;  // an interrupt is never swallowed
  io.total = 300;
  io.nameFail = Fails::Interrupt;
  // The interrupt comes from fileName after the sizes were read, and no line was logged before it
  // escaped.
  EXPECT_THROW(showPercent(io), CtrlC);
  EXPECT_TRUE(io.lines.empty());
}
