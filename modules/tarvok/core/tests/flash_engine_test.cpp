/*
 * Runs the flash engine's procedures against Script, a single scripted host that takes every host
 * role. Each procedure is started through tarvok::run_with, or called directly with the same
 * Script passed for each role. A test first scripts results by journal name in r and exceptions in
 * throws. It then compares four things with what the procedure must do: the ordered journal of
 * host calls, the logged lines at each level, the recorded pauses and the returned code. Codes
 * come back as 0x100 plus the Code value, so expected numbers are built with that same sum.
 */
#include "tarvok/flash_engine.hpp"

#include <gtest/gtest.h>

#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using tarvok::Code;
using tarvok::Detect;
using tarvok::Fixed;
using tarvok::HostStep;
using tarvok::Ident;
using tarvok::ImageRef;
using tarvok::Level;

// How the journal names a step of the line object: after the procedure that runs it.
std::string label(HostStep s) {
  // Both step/step_sel/call_step and the tests use this name, so the tests can key r by it. Any
  // value outside the listed cases is journalled as "step ?".
  switch (s) {
    case HostStep::BootATResetCfgBaudOpen: return "step at_open";
    case HostStep::BootATResetResponseCheck: return "step at_response_check";
    case HostStep::BootATResetCfgBaudClose: return "step at_close";
    case HostStep::BootDetATResetSel: return "step at_reset_select";
    case HostStep::BootSyncDetSelProc: return "step boot_sync_select";
    case HostStep::DownloadAgent: return "step download_agent";
    case HostStep::LPCSyncDetect: return "step lpc_sync_detect";
    case HostStep::TryAgDldOrSync: return "step try_ag_dld_or_sync";
    case HostStep::DownloadBurn: return "step download_burn";
    case HostStep::DownloadBurnOne: return "step download_burn_one";
    case HostStep::DetectTrySync: return "step detect_try_sync";
    case HostStep::TryConnect: return "step try_connect";
  }
  return "step ?";
}

// A scripted host in every role: every call is journalled by name (with its argument where it
// has one); results come from `r` by the same name (0 when absent); a name in `throws` raises.
class Script final : public tarvok::FlashHost {
 public:
  // The journal of host calls, in call order. Several tests compare exact prefixes, suffixes or
  // the whole vector, so adding a journalled call to a host method changes those expectations.
  std::vector<std::string> j;
  // Every logged line with its level, read back through texts().
  std::vector<std::pair<Level, std::string>> lines;
  // Every pause in seconds, in call order; the tests compare this list exactly with the engine's
  // named pause constants.
  std::vector<double> sleeps;
  // The result for each journal name. A name that is absent gives 0, which for the boolean queries
  // means false. Keys such as "no_find_bl" are only checked for presence, so their value does not
  // matter.
  std::map<std::string, long long> r;
  // Maps a journal name to an exception message. ret raises std::runtime_error with that message
  // for every call of that name, not just the first.
  std::map<std::string, std::string> throws;
  // Written only by set_agent_running and read by both agent queries. The tests check its final
  // value to see whether the engine kept or forgot the agent.
  bool agent = false;  // AgDownloadStatusVar is "running"
  // The detection mode that detect() returns. It defaults to Zero, which at_reset_select treats as
  // "do nothing".
  Detect det = Detect::Zero;

  // Journals the call before it looks at throws, so a call that raises still shows up in j. For
  // example, with throws["gen_agent_head"] = "boom", j gains "gen_agent_head" and then
  // runtime_error("boom") is raised.
  long long ret(const std::string& name) {
    j.push_back(name);
    auto t = throws.find(name);
    if (t != throws.end()) throw std::runtime_error(t->second);
    auto it = r.find(name);
    return it == r.end() ? 0 : it->second;
  }
  bool yes(const std::string& name) { return ret(name) != 0; }

  void log(Level l, const std::string& text) override { lines.emplace_back(l, text); }
  void sleep(double s) override { sleeps.push_back(s); }
  // Turns each Code into 0x100 plus its value, so a Code of value 9 comes back as 0x109. The tests
  // build their expected codes with the same sum.
  long long code(Code c) override { return 0x100 + static_cast<int>(c); }

  Detect detect() override { return det; }
  bool skip_connect_is_1() override { return yes("skip_connect_is_1"); }
  // The skip flag for BootLoader is read under "blskip" and the flag for every other Fixed under
  // "sysskip". Setting "sysskip" therefore leaves only the boot loader to burn.
  bool image_skipped(Fixed f) override { return yes(f == Fixed::BootLoader ? "blskip" : "sysskip"); }
  void set_agskip(bool s) override { j.push_back(s ? "agskip=1" : "agskip=0"); }
  void set_imgid(Ident, ImageRef) override { j.push_back("set_imgid"); }
  void set_burnaddr_from(ImageRef) override { j.push_back("set_burnaddr"); }
  std::string imgtype_text() override { return "flexfile1"; }
  bool imgtype_is(Fixed) override { return false; }
  bool patch_package_is_1() override { return false; }
  bool at_command_empty() override { return yes("at_command_empty"); }
  std::string port_text() override { return "/dev/ttyX"; }
  long long burnaddr() override { return 0x80000; }
  long long imgid() override { return 0x464c4558; }

  ImageRef find_fixed(Fixed f) override {
    // Journals which lookup ran. If a key "no_" plus that name exists in r, the lookup returns an
    // empty ImageRef. Otherwise the record id is the Fixed value as an int, and those ids are what
    // appear in entries such as "set_fail 1 …" and "try_download_form 2".
    const char* n = f == Fixed::Agent ? "find_agent" : f == Fixed::BootLoader ? "find_bl" : "find_sys";
    j.push_back(n);
    return r.count(std::string("no_") + n) ? ImageRef{} : ImageRef{static_cast<int>(f)};
  }
  ImageRef find_by_type() override { return {7}; }
  std::string head_path(ImageRef rec) override { return "h" + std::to_string(rec.id); }
  std::string body_path(ImageRef rec) override { return "b" + std::to_string(rec.id); }
  void set_agent_record(ImageRef) override { j.push_back("set_agent_record"); }
  ImageRef agent_record() override { return {0}; }

  void image_lock(ImageRef) override { j.push_back("image_lock"); }
  void image_unlock(ImageRef) override { j.push_back("image_unlock"); }
  bool head_ready(ImageRef) override { return yes("head_ready"); }
  bool loaded(ImageRef) override { return yes("loaded"); }
  void prepare_lock(ImageRef) override { j.push_back("prepare_lock"); }
  void prepare_unlock(ImageRef) override { j.push_back("prepare_unlock"); }
  long long gen_agent_head(ImageRef) override { return ret("gen_agent_head"); }
  long long gen_head(ImageRef) override { return ret("gen_head"); }
  long long load_image(ImageRef) override { return ret("load_image"); }
  bool ordinary_error() override { return true; }
  // The EXPECT checks that no exception is being handled at the moment the engine asks. In other
  // words, the engine must leave its catch block before asking for the text. The stored exception
  // is then rethrown here only to read what().
  std::string error_text(std::exception_ptr e) override {
    EXPECT_EQ(std::current_exception(), nullptr) << "asked inside the handler";
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      return x.what();
    }
  }

  void dld_set_para() override { j.push_back("dld_set_para"); }
  void stat_init(ImageRef rec) override { j.push_back("stat_init " + std::to_string(rec.id)); }
  void set_skip(ImageRef rec) override { j.push_back("set_skip " + std::to_string(rec.id)); }
  void set_fail(ImageRef rec, long long c) override {
    // The code is printed through tarvok::hex, so a failure with 0x55 is journalled as "set_fail 1
    // 0x55".
    j.push_back("set_fail " + std::to_string(rec.id) + " 0x" + tarvok::hex(c));
  }
  void syn_det_step_start() override { j.push_back("syn_det_step_start"); }
  void syn_det_result(ImageRef, long long c) override { j.push_back("syn_det_result " + std::to_string(c)); }
  long long try_download(ImageRef) override { return ret("try_download"); }
  long long pre_sync() override { return ret("pre_sync"); }
  // The record id is part of the key, so a test can make the transfer of a single image fail or
  // raise.
  long long try_download_form(ImageRef rec, Ident) override { return ret("try_download_form " + std::to_string(rec.id)); }
  long long detect_try_sync() override { return ret("detect_try_sync"); }

  long long lpc_sync_process() override { return ret("lpc_sync_process"); }
  long long lpc_burn_one_trig() override { return ret("lpc_burn_one_trig"); }
  long long lpc_get_burn_stat() override { return ret("lpc_get_burn_stat"); }
  bool lpc_synced() override { return yes("lpc_synced"); }
  void lpc_reset_sync() override { j.push_back("lpc_reset_sync"); }
  long long lpc_sys_reset() override { return ret("lpc_sys_reset"); }

  void config_agent_baud() override { j.push_back("config_agent_baud"); }
  void set_board_not_reset() override { j.push_back("set_board_not_reset"); }
  void close_ser() override { j.push_back("close_ser"); }
  long long open_ser() override { return ret("open_ser"); }
  bool board_marked_reset() override { return yes("board_marked_reset"); }
  bool board_marked_not_reset() override { return yes("board_marked_not_reset"); }
  // The reset way is part of the key; reset_board below follows the same rule ("reset_board 1").
  long long line_reset_board(int way) override { return ret("line_reset_board " + std::to_string(way)); }
  bool reset_ran() override { return yes("reset_ran"); }

  void make_port() override { j.push_back("make_port"); }
  bool line_entry_found() override { return !yes("no_entry"); }
  void name_port_from_entry() override { j.push_back("name_port"); }
  void recfg_port_by_cli() override { j.push_back("recfg_port_by_cli"); }
  long long hold_port() override { return ret("hold_port"); }
  void record_cur_port() override { j.push_back("record_cur_port"); }
  void set_keep_open() override { j.push_back("set_keep_open"); }
  bool port_open() override { return yes("port_open"); }
  void new_line_port() override { j.push_back("new_line_port"); }
  void set_trace_info() override { j.push_back("set_trace_info"); }
  std::string at_command_text() override { return "b'at\\r\\n'"; }
  void at_flush_both() override { j.push_back("at_flush_both"); }
  void at_write() override { j.push_back("at_write"); }
  void port_flush() override { j.push_back("port_flush"); }
  long long at_baud() override { return 9600; }
  void new_at_port() override { j.push_back("new_at_port"); }
  // Refusal is keyed separately for opening and closing. On refusal the method writes the port
  // package's message into error and returns false.
  bool at_port_op(bool open, std::string& error) override {
    if (!yes(open ? "at_open_refused" : "at_close_refused")) return true;
    error = "could not open port";
    return false;
  }
  // This count is read without journalling, so it never shows in j. When absent it is 0, meaning
  // no answer is waiting.
  long long at_waiting() override { return r.count("at_waiting") ? r["at_waiting"] : 0; }
  void set_at_response_empty() override { j.push_back("at_response=b''"); }
  // Echoes the byte count, so the logged response shows how many bytes the engine asked to read.
  std::string at_read_response(long long n) override { return "read " + std::to_string(n); }

  // This query is journalled, while agent_status_is_running below is not. That lets the journal
  // show where the engine checked for the agent.
  bool agent_running() override {
    j.push_back("agent_running");
    return agent;
  }
  bool agent_status_is_running() override { return agent; }
  // Keeps the flag in step with what the engine believes, and journals each change as "agent=1" or
  // "agent=0".
  void set_agent_running(bool running) override {
    agent = running;
    j.push_back(running ? "agent=1" : "agent=0");
  }
  bool cli_skip_connect() override { return yes("cli_skip_connect"); }
  bool cli_flag() override { return yes("cli_flag"); }
  bool try_recover() override { return yes("try_recover"); }
  void set_at_response_none() override { j.push_back("at_response=None"); }
  // step returns the scripted result and can raise. call_step only journals, so it can neither
  // fail nor throw.
  long long step(HostStep st) override { return ret(label(st)); }
  void call_step(HostStep st) override { j.push_back(label(st)); }
  // The selector is appended to the key, e.g. "step try_ag_dld_or_sync 1".
  long long step_sel(HostStep st, int sel) override { return ret(label(st) + " " + std::to_string(sel)); }
  long long reset_board(int way) override { return ret("reset_board " + std::to_string(way)); }
  void update_after_reset() override { j.push_back("update_after_reset"); }
  void snapshot(const char* op) override { j.push_back(std::string("snapshot ") + op); }
  // The key shows whether the loop ran with the configured count ("detcnt") or just once.
  long long det_loop(bool configured) override { return ret(configured ? "det_loop detcnt" : "det_loop 1"); }
  void det_clear() override { j.push_back("det_clear"); }
  // Unlike the other results, a missing count defaults to 1, so the detection loop runs once
  // unless a test asks for more.
  long long det_count() override { return r.count("det_count") ? r["det_count"] : 1; }
  void det_mark(long long idx) override { j.push_back("det_mark " + std::to_string(idx)); }
  void det_mark_fail() override { j.push_back("det_mark_fail"); }
  void det_mark_success() override { j.push_back("det_mark_success"); }
  long long det_main() override { return ret("det_main"); }

  // Returns the logged texts of one level, in the order they were logged.
  std::vector<std::string> texts(Level l) const {
    std::vector<std::string> out;
    for (const auto& [lv, t] : lines)
      if (lv == l) out.push_back(t);
    return out;
  }
  // True when any journal entry equals name exactly, so no prefix matching.
  bool has(const std::string& name) const {
    for (const auto& s : j)
      if (s == name) return true;
    return false;
  }
};

// hex formats a value like a signed %x: 0x70 becomes "70", 0 becomes "0", and a negative value
// keeps its sign instead of wrapping.
TEST(FlashEngine, HexIsPythonsPercentX) {
  EXPECT_EQ(tarvok::hex(0x70), "70");
  EXPECT_EQ(tarvok::hex(0), "0");
  EXPECT_EQ(tarvok::hex(-5), "-5");
}

// Each row sets the detection mode, whether an agent already runs, and what LPCSyncProcess
// returns. It then expects the result, the pauses, and whether the board ends up marked not reset.
TEST(FlashEngine, LpcSyncDetectRows) {
  struct Row {
    Detect det;
    bool agent;
    long long sync, result;
    std::vector<double> pauses;
    bool forgets;
  };
  // For example, with Detect::Zero, no agent and a sync of 0, the engine pauses once for
  // kRecoverySyncPause and returns 0. With the same start and a sync of 0x109, it pauses, returns
  // 0x109 and forgets the board.
  const Row rows[] = {
      {Detect::Zero, false, 0, 0, {tarvok::kRecoverySyncPause}, false},
      {Detect::Two, false, 0, 0, {tarvok::kRecoverySyncPause}, false},
      {Detect::One, false, 0, 0, {}, false},
      {Detect::Zero, true, 0, 0, {}, false},
      {Detect::Zero, false, 0x109, 0x109, {tarvok::kRecoverySyncPause}, true},
      // a running agent that no longer answers: the link broke
      {Detect::One, true, 0x109, 0x100 + static_cast<int>(Code::AgentBootSync), {}, true},
      // Ctrl-C in the sync right after the agent's download: the break, not a broken link
      {Detect::One, true, 0x100 + static_cast<int>(Code::DownloadBreak), 0x100 + static_cast<int>(Code::DownloadBreak),
       {}, true},
  };
  for (const Row& row : rows) {
    Script s;
    s.det = row.det;
    s.agent = row.agent;
    s.r["lpc_sync_process"] = row.sync;
    EXPECT_EQ(tarvok::run_with(tarvok::lpc_sync_detect, s), row.result);
    EXPECT_EQ(s.sleeps, row.pauses);
    // Setting the agent's speed always comes first, whatever the row.
    EXPECT_EQ(s.j.front(), "config_agent_baud");
    // In every row the agent ends up running exactly when the sync returned 0, even when it was
    // running at the start.
    EXPECT_EQ(s.agent, row.sync == 0);
    EXPECT_EQ(s.has("set_board_not_reset"), row.forgets);
  }
}

// The image lock covers the reading of the flags only; the head and the load run under the
// record's own lock, which is released on every way out.
TEST(FlashEngine, PreparationOutsideTheImageLock) {
  // The system image is skipped and nothing is ready, so only the boot loader is burned, and it
  // needs both a head and a load.
  Script s;
  s.r["find_bl"] = 0;
  s.r["sysskip"] = 1;
  EXPECT_EQ(tarvok::run_with(tarvok::download_burn, s), 0);
  // The first 13 calls in order: the boot loader's skip flag and lookup, then both flags read
  // under the image lock. The image lock is released before the preparation lock is taken, and the
  // flags are read again under it before gen_head and load_image.
  std::vector<std::string> head(s.j.begin(), s.j.begin() + 13);
  EXPECT_EQ(head, (std::vector<std::string>{"blskip", "find_bl", "set_imgid", "image_lock", "head_ready", "loaded",
                                            "image_unlock",
                                            "prepare_lock", "head_ready", "gen_head", "loaded", "load_image",
                                            "prepare_unlock"}));

  // ready records: the flags under the lock, no preparation lock at all
  Script ready;
  // With both flags already set, the engine never enters the preparation branch.
  ready.r["head_ready"] = 1;
  ready.r["loaded"] = 1;
  ready.r["sysskip"] = 1;
  EXPECT_EQ(tarvok::run_with(tarvok::download_burn, ready), 0);
  EXPECT_FALSE(ready.has("prepare_lock"));

  // a failing load: its code, both locks released
  Script bad;
  // The head is ready but the load fails with 0x123. That code is returned, and the last call is
  // prepare_unlock, so nothing runs after the failed load, not even the system image.
  bad.r["head_ready"] = 1;
  bad.r["load_image"] = 0x123;
  EXPECT_EQ(tarvok::run_with(tarvok::download_burn, bad), 0x123);
  EXPECT_EQ(bad.j.back(), "prepare_unlock");

  // a loaded agent: its head made again, no preparation lock
  Script loaded;
  // A loaded agent still gets its head made again, but without the preparation lock.
  loaded.r["loaded"] = 1;
  EXPECT_EQ(tarvok::run_with(tarvok::download_agent, loaded), 0);
  EXPECT_TRUE(loaded.has("gen_agent_head"));
  EXPECT_FALSE(loaded.has("prepare_lock"));

  // an agent head that raises: UnknownExceptError after the unlock
  Script agent;
  // The exception text "boom" does not reach the log. Only the fixed line is written, and the
  // result is the UnknownExcept code.
  agent.throws["gen_agent_head"] = "boom";
  EXPECT_EQ(tarvok::run_with(tarvok::download_agent, agent), 0x100 + static_cast<int>(Code::UnknownExcept));
  EXPECT_TRUE(agent.has("prepare_unlock"));
  EXPECT_EQ(agent.texts(Level::Error), std::vector<std::string>{"TryDownload GenAgImghd except"});
}

TEST(FlashEngine, TransferFailuresMarkTheImage) {
  struct Row {
    const char* fails;
    std::vector<std::string> errors;
    bool marked;
  };
  // Each row makes one transfer step return 0x55 while the head and load are ready. The row then
  // expects the single error line, and says whether the engine itself marks image 1 failed.
  const Row rows[] = {
      {"lpc_burn_one_trig", {"LPCBurnOneTrig failed(0x55)"}, true},
      {"pre_sync", {"DLDPreSync failed(0x55)"}, true},
      {"try_download_form 1", {"TryDownload failed(0x55)"}, false},  // the transfer marks its own
      {"lpc_get_burn_stat", {"TryDownload LPCGetBurnStat failed(0x55)"}, true},
  };
  for (const Row& row : rows) {
    Script s;
    s.r["head_ready"] = s.r["loaded"] = 1;
    // With no skip flags set, the first image handled is the boot loader, id 1.
    s.r[row.fails] = 0x55;
    EXPECT_EQ(tarvok::run_with(tarvok::download_burn, s), 0x55) << row.fails;
    EXPECT_EQ(s.texts(Level::Error), row.errors);
    EXPECT_EQ(s.has("set_fail 1 0x55"), row.marked);
    // A failing boot loader stops the burn before the system image is looked up.
    EXPECT_FALSE(s.has("find_sys"));
  }
}

// An exception in the middle of an image: the image failed with LineExceptError, the text
// logged, the agent forgotten; the exception goes on.
TEST(FlashEngine, ExceptionMidImageLeavesTrueStates) {
  // A running agent is set up so the test can see it forgotten. Because blskip is set, the image
  // that raises is the system record, id 2.
  Script s;
  s.agent = true;
  s.r["head_ready"] = s.r["loaded"] = 1;
  s.r["blskip"] = 1;
  s.throws["try_download_form 2"] = "SerialException: device reports readiness to read but returned no data";
  EXPECT_THROW(tarvok::run_with(tarvok::download_burn, s), std::runtime_error);
  // The expected code text is built once with hex, so the set_fail entry and the logged line must
  // carry the same digits.
  std::string code = tarvok::hex(0x100 + static_cast<int>(Code::LineExcept));
  EXPECT_TRUE(s.has("set_fail 2 0x" + code));
  EXPECT_FALSE(s.agent);
  EXPECT_TRUE(s.has("set_board_not_reset"));
  EXPECT_EQ(s.texts(Level::Error),
            std::vector<std::string>{"TryDownload except(0x" + code +
                                     "): SerialException: device reports readiness to read but returned no data"});
}

// A burn whose image step fails forgets the agent, so the next burn resets the board; a
// burn that succeeds keeps it for the next.
TEST(FlashEngine, BurnKeepsTheAgentOnlyAfterSuccess) {
  // With every scripted step returning 0, the agent stays running and the last log line is the
  // success line.
  Script ok;
  ok.agent = true;
  EXPECT_EQ(tarvok::run_with(tarvok::burn, ok), 0);
  EXPECT_TRUE(ok.agent);
  EXPECT_FALSE(ok.has("set_board_not_reset"));
  EXPECT_EQ(ok.texts(Level::Log).back(), "Burn OK!");

  Script bad;
  bad.agent = true;
  // Only the DownloadBurn step fails, with 0x70. The last four calls show the engine forgetting
  // the agent and the board before it closes the port.
  bad.r[label(HostStep::DownloadBurn)] = 0x70;
  EXPECT_EQ(tarvok::run_with(tarvok::burn, bad), 0x70);
  EXPECT_FALSE(bad.agent);
  std::vector<std::string> tail(bad.j.end() - 4, bad.j.end());
  EXPECT_EQ(tail, (std::vector<std::string>{label(HostStep::DownloadBurn), "agent=0", "set_board_not_reset", "close_ser"}));
  EXPECT_EQ(bad.texts(Level::Error), std::vector<std::string>{"Burn Failed(0x70)"});
}

// A failed agent download leaves the board not reset (its boot code may be mid-download) unless
// the recovery reaches an agent, which is then kept.
TEST(FlashEngine, FailedAgentDownloadLeavesTheBoardNotReset) {
  // Each row fails the agent download with 0x70 and chooses whether recovery is allowed and what
  // the recovering sync returns. try_ag_dld_or_sync is called with the one Script in all six roles
  // and selector 0.
  struct Row {
    bool recover;
    long long sync;  // LPCSyncDetect's result
    long long result;
    bool not_reset;
  };
  // Without recovery, the download's 0x70 is returned and the board is left not reset. With
  // recovery and a failed sync (0x109), the result is still 0x70, not the sync's code. With a sync
  // of 0, the whole call succeeds with 0.
  const Row rows[] = {
      {false, 0, 0x70, true},
      {true, 0x109, 0x70, false},  // the failed sync step does its own bookkeeping
      {true, 0, 0, false},
  };
  for (const Row& row : rows) {
    Script s;
    s.r[label(HostStep::DownloadAgent)] = 0x70;
    // The boolean becomes 1 or 0, which the host's try_recover then reads as true or false.
    s.r["try_recover"] = row.recover;
    s.r[label(HostStep::LPCSyncDetect)] = row.sync;
    EXPECT_EQ(tarvok::try_ag_dld_or_sync(s, s, s, s, s, s, 0), row.result);
    EXPECT_EQ(s.has("set_board_not_reset"), row.not_reset) << row.recover << row.sync;
    // The port is closed exactly when the call returns a failure.
    EXPECT_EQ(s.has("close_ser"), row.result != 0);
    if (row.not_reset) {
      std::vector<std::string> tail(s.j.end() - 3, s.j.end());
      EXPECT_EQ(tail, (std::vector<std::string>{"agent=0", "set_board_not_reset", "close_ser"}));
    }
    EXPECT_EQ(s.texts(Level::Error), std::vector<std::string>{"DownloadAgent failed(0x70)"});
  }
}

TEST(FlashEngine, OpeningRows) {
  // no line entry: ComOpenFailErr before the reset
  Script none;
  // With no line entry, the journal holds only the port creation and the entry lookup. "no_entry"
  // shows in the journal because line_entry_found journals through yes.
  none.r["no_entry"] = 1;
  long long err = 0x100 + static_cast<int>(Code::ComOpenFail);
  EXPECT_EQ(tarvok::run_with(tarvok::burn, none), err);
  EXPECT_EQ(none.j, (std::vector<std::string>{"make_port", "no_entry"}));
  EXPECT_EQ(none.texts(Level::Error), std::vector<std::string>{"Burn Failed(0x" + tarvok::hex(err) + ")"});

  // a port held elsewhere: its code before the reset
  Script held;
  // The port is held elsewhere, so the burn stops at hold_port and returns that code before any
  // reset or step.
  held.r["hold_port"] = 0x66;
  EXPECT_EQ(tarvok::run_with(tarvok::burn, held), 0x66);
  EXPECT_EQ(held.j.back(), "hold_port");
  EXPECT_EQ(held.texts(Level::Error), std::vector<std::string>{"Burn Failed(0x66)"});

  // a failed reset of the idle detection: logged, port closed
  Script idle;
  // The idle detection resets with way 1. Its failure code is returned and logged under
  // IdleSyncDetect's own line.
  idle.r["reset_board 1"] = 0x77;
  EXPECT_EQ(tarvok::run_with(tarvok::idle_sync_detect, idle), 0x77);
  EXPECT_EQ(idle.j.back(), "close_ser");
  EXPECT_EQ(idle.texts(Level::Error), std::vector<std::string>{"IdleSyncDetect Failed(0x77)"});

  // the detection found nothing: only the sync, download skipped
  Script det;
  // When the detection step returns a code, the burn still returns 0. The try step then runs with
  // selector 1 (sync only) and not with 0 (download), and the burn snapshot is still taken.
  det.r[label(HostStep::BootSyncDetSelProc)] = 0x60;
  EXPECT_EQ(tarvok::run_with(tarvok::burn, det), 0);
  EXPECT_FALSE(det.has(label(HostStep::TryAgDldOrSync) + " 0"));
  EXPECT_TRUE(det.has(label(HostStep::TryAgDldOrSync) + " 1"));
  EXPECT_TRUE(det.has("snapshot burn"));
}

// Each row sets the detection count and a single det_main result. The journal is then filtered
// down to the det_mark entries.
TEST(FlashEngine, DetectionLoop) {
  struct Row {
    long long count;
    std::vector<long long> mains;  // det_main results in turn (the last repeats)
    long long result;
    std::vector<std::string> marks;
  };
  // With count 3 and a first main of 0, only index 0 is marked before success. With count 2 and a
  // result of 0x61, indexes 0 and 1 are marked, then a failure, and 0x61 is returned. With count
  // 0, nothing is marked and 0 is returned.
  const Row rows[] = {
      {3, {0}, 0, {"det_mark 0", "det_mark_success"}},
      {2, {0x61}, 0x61, {"det_mark 0", "det_mark 1", "det_mark_fail"}},
      {0, {0}, 0, {}},
  };
  for (const Row& row : rows) {
    Script s;
    s.r["det_count"] = row.count;
    s.r["det_main"] = row.mains.front();
    EXPECT_EQ(tarvok::run_with(tarvok::boot_det_loop, s), row.result);
    std::vector<std::string> marks;
    // rfind at position 0 tests for a prefix, so det_mark, det_mark_fail and det_mark_success all
    // pass.
    for (const auto& e : s.j)
      if (e.rfind("det_mark", 0) == 0) marks.push_back(e);
    EXPECT_EQ(marks, row.marks);
    EXPECT_EQ(s.j.front(), "det_clear");
  }
  Script at;
  // An AT reset step failing with 0x33 ends the loop on its first pass. The log shows the pass
  // number and the step's failure.
  at.r[label(HostStep::BootDetATResetSel)] = 0x33;
  EXPECT_EQ(tarvok::run_with(tarvok::boot_det_loop, at), 0x33);
  EXPECT_EQ(at.j.back(), "det_mark_fail");
  EXPECT_EQ(at.texts(Level::Log), (std::vector<std::string>{"BootSyncDetLoop 0", "BootDetATResetSel fail"}));
}

TEST(FlashEngine, AtResetWaitsForTheAnswer) {
  // Detect::Two runs the whole AT reset. The line's port is closed, the AT port is opened, the
  // command is written and the answer is checked after one kAtResetAnswerWait pause. The AT port
  // is then closed, and a new line port is opened.
  Script s;
  s.det = Detect::Two;
  EXPECT_EQ(tarvok::run_with(tarvok::at_reset_select, s), 0);
  EXPECT_EQ(s.j, (std::vector<std::string>{"at_response=None", "at_command_empty", "close_ser",
                                           label(HostStep::BootATResetCfgBaudOpen), "at_flush_both", "at_write",
                                           label(HostStep::BootATResetResponseCheck), "port_flush",
                                           label(HostStep::BootATResetCfgBaudClose), "new_line_port", "open_ser"}));
  EXPECT_EQ(s.sleeps, std::vector<double>{tarvok::kAtResetAnswerWait});
  EXPECT_EQ(s.texts(Level::Log), (std::vector<std::string>{"b'at\\r\\n'", "ATReset finish"}));

  // With the default Detect::Zero, only the response is cleared.
  Script off;  // detection 0: nothing at all
  EXPECT_EQ(tarvok::run_with(tarvok::at_reset_select, off), 0);
  EXPECT_EQ(off.j, std::vector<std::string>{"at_response=None"});

  // With the AT open refused (0x44), the engine reopens the line's port and returns 0. It never
  // pauses for an answer.
  Script refused;  // the AT speed refused: the line's port again
  refused.det = Detect::One;
  refused.r[label(HostStep::BootATResetCfgBaudOpen)] = 0x44;
  refused.r["open_ser"] = 0;
  EXPECT_EQ(tarvok::run_with(tarvok::at_reset_select, refused), 0);
  EXPECT_EQ(refused.j.back(), "open_ser");
  EXPECT_TRUE(refused.sleeps.empty());
}

TEST(FlashEngine, AtPortSteps) {
  // The opening line carries at_baud's 9600 after two spaces.
  Script s;
  EXPECT_EQ(tarvok::run_with(tarvok::at_open, s), 0);
  EXPECT_EQ(s.texts(Level::Log), std::vector<std::string>{"ATResetOpen:baud  9600"});

  // On a refused close, the port is logged at Debug and the package's message at Critical, and the
  // result is the ComOpenFail code.
  Script refused;  // the port package refuses: ComOpenFailErr after its two lines
  refused.r["at_close_refused"] = 1;
  EXPECT_EQ(tarvok::run_with(tarvok::at_close, refused), 0x100 + static_cast<int>(Code::ComOpenFail));
  EXPECT_EQ(refused.texts(Level::Debug), std::vector<std::string>{"args.ser.port :/dev/ttyX"});
  EXPECT_EQ(refused.texts(Level::Critical),
            std::vector<std::string>{"\n ATResetClose:A fatal error occurred: could not open port"});

  // With 4 bytes waiting, the check logs the count and reads exactly 4 bytes.
  Script answer;
  answer.r["at_waiting"] = 4;
  tarvok::run_with(tarvok::at_response_check, answer);
  EXPECT_EQ(answer.texts(Level::Log), (std::vector<std::string>{"AT Reset Response check", "AT Reset Response 4 bytes ",
                                                                "AT Reset Response  str read 4 "}));
  // With nothing waiting, no read happens and the response is set empty.
  Script quiet;
  tarvok::run_with(tarvok::at_response_check, quiet);
  EXPECT_EQ(quiet.texts(Level::Log), std::vector<std::string>{"AT Reset Response check"});
  EXPECT_EQ(quiet.j, std::vector<std::string>{"at_response=b''"});
}

// Each row sets the reset way and the board's marks before and after the reset, plus whether a
// reset ran. It then expects whether update_after_reset is called; flash_reset_board returns 0 in
// every row.
TEST(FlashEngine, ResetBookkeeping) {
  struct Row {
    int way;
    bool was_not, now_reset, ran, updates;
  };
  // The only row with no update is way 0 on a board already marked reset and on which no reset
  // ran.
  const Row rows[] = {
      {1, false, false, false, true},  // forced
      {0, true, true, false, true},    // went from not reset to reset
      {0, false, true, true, true},    // policy 1 on a board marked reset: it ran
      {0, false, true, false, false},  // already reset, nothing ran
  };
  for (const Row& row : rows) {
    Script s;
    s.r["board_marked_not_reset"] = row.was_not;
    s.r["board_marked_reset"] = row.now_reset;
    s.r["reset_ran"] = row.ran;
    EXPECT_EQ(tarvok::flash_reset_board(s, s, row.way), 0);
    EXPECT_EQ(s.has("update_after_reset"), row.updates);
  }
}

}  // namespace
