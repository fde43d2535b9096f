// What the two halves of FlashOperation share: the steps (flash_operation.cpp) and the line
// operations (flash_operation_lines.cpp) both run tarvok_core's flash engine over PyFlash, the
// adapter of the line object, the command's parameters and the sibling modules' managers.
#pragma once

#include <cstddef>
#include <exception>
#include <optional>
#include <vector>

#include "tarvok/flash_engine.hpp"
#include "tarvok_py.hpp"

namespace tarvok_py::flash {

// One line under the line object's log name, built as `fmt % (args...)`.
template <class... Args>
void logf(const Context& m, py::handle self, Level level, const char* fmt, Args&&... args) {
  m.log_self(self, level, pycommon::format(fmt, std::forward<Args>(args)...));
}

// The tests go through equals_int, not truthiness. A `detect` of 2 is neither zero nor one, so
// callers that need other values check them on their own.
inline bool is_zero(py::handle v) { return pycommon::equals_int(v, 0); }
inline bool is_one(py::handle v) { return pycommon::equals_int(v, 1); }
// `hasattr(args, name) and args.name == 1`
inline bool field_is_1(py::handle args, const char* name) { return has(args, name) && is_one(args.attr(name)); }

// A result of a step or a manager as the engine reads it (an int; TypeError otherwise).
inline long long result(py::handle v) { return pycommon::to_i64_sat(v); }

// The name each step of the engine has on the line object: the method the engine calls, and the
// one this binding defines for it.
struct StepName {
  // The step this row names. Its numeric value must equal the row's index, because step_name reads
  // the table by position.
  tarvok::HostStep step;
  // The method name on the line object. bind_step defines the method under it, and PyFlash::step,
  // call_step and step_sel call it through it, so the defined and the called name cannot drift
  // apart.
  const char* name;
};
// Rows follow the enum's order. The first row names BootATResetCfgBaudOpen, so that enumerator has
// to be 0 and each later row has to carry the next value.
inline constexpr StepName kStepNames[] = {
    {tarvok::HostStep::BootATResetCfgBaudOpen, "BootATResetCfgBaudOpen"},
    {tarvok::HostStep::BootATResetResponseCheck, "BootATResetResponseCheck"},
    {tarvok::HostStep::BootATResetCfgBaudClose, "BootATResetCfgBaudClose"},
    {tarvok::HostStep::BootDetATResetSel, "BootDetATResetSel"},
    {tarvok::HostStep::BootSyncDetSelProc, "BootSyncDetSelProc"},
    {tarvok::HostStep::DownloadAgent, "DownloadAgent"},
    {tarvok::HostStep::LPCSyncDetect, "LPCSyncDetect"},
    {tarvok::HostStep::TryAgDldOrSync, "TryAgDldOrSync"},
    {tarvok::HostStep::DownloadBurn, "DownloadBurn"},
    {tarvok::HostStep::DownloadBurnOne, "DownloadBurnOne"},
    {tarvok::HostStep::DetectTrySync, "DetectTrySync"},
    {tarvok::HostStep::TryConnect, "TryConnect"},
};

// Every step has its row, at the step's own position, and a name.
constexpr bool step_names_complete() {
  // A missing or extra row fails here, because the row count must equal kHostStepCount.
  if (sizeof kStepNames / sizeof kStepNames[0] != static_cast<std::size_t>(tarvok::kHostStepCount)) return false;
  // Each row i must hold step i and a non-empty name. For example, swapping the first two rows
  // makes row 0 hold BootATResetResponseCheck, and the check fails.
  for (int i = 0; i < tarvok::kHostStepCount; ++i)
    if (static_cast<int>(kStepNames[i].step) != i || !kStepNames[i].name || !*kStepNames[i].name) return false;
  return true;
}
// Because the check runs at compile time, a table out of step with the enum stops the build
// instead of calling the wrong method at run time.
static_assert(step_names_complete(), "every host step needs its name, in the order of the enum");

// Indexes with no bounds check. This is valid for every enumerator only because the static_assert
// above ties each row to its value.
inline const char* step_name(tarvok::HostStep s) { return kStepNames[static_cast<int>(s)].name; }

// The line object (`self`) and the command's parameters (`args`, None for the steps without
// them) as the flash engine sees them: one adapter in every role.
class PyFlash final : public tarvok::FlashHost {
 public:
  // The Context is held by reference, so it must outlive the adapter. Each bound method builds its
  // own PyFlash for one call, so recs_ and the cached values last only for that call.
  PyFlash(const Context& m, py::object self, py::object args) : m_(m), self_(std::move(self)), args_(std::move(args)) {}

  // The engine's record handle for a Python record (None gives none()).
  tarvok::ImageRef ref(py::object rec) {
    // A None record becomes the engine's empty handle and is not stored.
    if (rec.is_none()) return {};
    recs_.push_back(std::move(rec));
    // A handle is its record's index in recs_: the first stored record gets 0, the next 1. Handles
    // are only meaningful to the adapter that issued them.
    return {static_cast<int>(recs_.size() - 1)};
  }

  void log(Level level, const std::string& text) override { m_.log_self(self_, level, text); }
  void sleep(double seconds) override { m_.sleep(seconds); }
  long long code(tarvok::Code c) override {
    // The names are indexed by the Code enumerator's value, so this list follows Code's order.
    // Code 0 looks up "FileNotExistErr", and code_value turns the name into its number.
    static const char* const names[] = {"FileNotExistErr", "UnknownExceptError", "UnknownImageError", "AgentBootSyncErr",
                                        "ComOpenFailErr",  "AgNotSyncInvRstErr", "LineExceptError", "DownloadBreakError"};
    return m_.code_value(names[static_cast<int>(c)]);
  }

  // Maps detect values 0, 1 and 2 to their enumerators. Any other value, such as 3 or a string,
  // gives Other.
  tarvok::Detect detect() override {
    py::object d = args_.attr("detect");
    if (is_zero(d)) return tarvok::Detect::Zero;
    if (is_one(d)) return tarvok::Detect::One;
    if (pycommon::equals_int(d, 2)) return tarvok::Detect::Two;
    return tarvok::Detect::Other;
  }
  bool skip_connect_is_1() override { return field_is_1(args_, "skipconnect"); }
  // Any value other than 0 counts as skipped here, so a skip flag of 2 skips the image too.
  bool image_skipped(tarvok::Fixed f) override {
    return !is_zero(args_.attr(f == tarvok::Fixed::BootLoader ? "blskip" : "sysskip"));
  }
  // Written back onto args so that the later steps, which read the same args object, see the
  // choice.
  void set_agskip(bool skip) override { args_.attr("agskip") = skip ? 1 : 0; }
  void set_imgid(tarvok::Ident id, tarvok::ImageRef rec) override { args_.attr("imgid") = ident(id, rec); }
  void set_burnaddr_from(tarvok::ImageRef rec) override { args_.attr("burnaddr") = at(rec).attr("burnaddr"); }
  std::string imgtype_text() override { return py::str(args_.attr("imgtype")); }
  bool imgtype_is(tarvok::Fixed f) override {
    return pycommon::py_equal(args_.attr("imgtype"), py::str(f == tarvok::Fixed::BootLoader ? "bootloader" : "system"));
  }
  bool patch_package_is_1() override { return is_one(args_.attr("gpppkg")); }
  // Only the exact empty string counts as empty; None or a string of spaces does not.
  bool at_command_empty() override { return pycommon::py_equal(args_.attr("atreset"), py::str("")); }
  std::string port_text() override { return py::str(args_.attr("ser").attr("port")); }
  long long burnaddr() override { return result(args_.attr("burnaddr")); }
  long long imgid() override { return result(args_.attr("imgid")); }

  tarvok::ImageRef find_fixed(tarvok::Fixed f) override {
    // Picks the global index attribute for the fixed image: Agent uses imgidx_ag, BootLoader uses
    // imgidx_bl, and anything else uses imgidx_sys. A None lookup result becomes the empty handle
    // through ref.
    const char* idx = f == tarvok::Fixed::Agent ? "imgidx_ag" : f == tarvok::Fixed::BootLoader ? "imgidx_bl" : "imgidx_sys";
    return ref(pycommon::call_object(m_.g.get("GetImgInfoByIdx"), m_.g.get(idx)));
  }
  tarvok::ImageRef find_by_type() override { return ref(pycommon::call_object(m_.g.get("GetGLImgInfoByType"), args_.attr("imgtype"))); }
  std::string head_path(tarvok::ImageRef rec) override { return py::str(at(rec).attr("headpath")); }
  std::string body_path(tarvok::ImageRef rec) override { return py::str(at(rec).attr("bodypath")); }
  // Stores the record globally, so every line sees the same agent record. agent_record later wraps
  // it as a new handle in its own adapter.
  void set_agent_record(tarvok::ImageRef rec) override { m_.g.set("agimginfo", at(rec)); }
  tarvok::ImageRef agent_record() override { return ref(m_.g.get("agimginfo")); }

  void image_lock(tarvok::ImageRef) override { pycommon::call_method(self_, "CallChildImageLock"); }
  void image_unlock(tarvok::ImageRef) override { quietly_if_unwinding([&] { pycommon::call_method(self_, "CallChildImageUnLock"); }, "releasing the image lock"); }
  bool head_ready(tarvok::ImageRef rec) override { return !is_zero(pycommon::call_method(at(rec), "GetGenImgHdFlag")); }
  bool loaded(tarvok::ImageRef rec) override { return !is_zero(pycommon::call_method(at(rec), "GetLoadImgFlag")); }
  // The lock comes from prep_lock, which keeps one lock per record object for the whole class. Two
  // lines preparing the same image therefore wait for each other here.
  void prepare_lock(tarvok::ImageRef rec) override { pycommon::call_method(prep_lock(rec), "acquire"); }
  void prepare_unlock(tarvok::ImageRef rec) override {
    quietly_if_unwinding([&] { pycommon::call_method(prep_lock(rec),
                                                     "release"); }, "releasing an image's preparation lock");
  }
  long long gen_agent_head(tarvok::ImageRef rec) override { return result(pycommon::call_method(at(rec), "GenAgImghd",
                                                                                                args_)); }
  long long gen_head(tarvok::ImageRef rec) override { return result(pycommon::call_method(at(rec), "GenImghd",
                                                                                          args_)); }
  long long load_image(tarvok::ImageRef rec) override { return result(pycommon::call_method(at(rec), "LoadImage",
                                                                                            args_)); }
  bool ordinary_error() override {
    // Must be called only inside a catch handler. The bare throw rethrows the exception being
    // handled, and with none active it ends the program.
    try {
      throw;
    } catch (abi::__forced_unwind&) {
      // Rethrowing lets the thread's forced unwinding go on instead of being swallowed as an
      // error.
      throw;  // the host ends this thread: no question to answer
    } catch (py::error_already_set& e) {
      // A Python error is ordinary only if it derives from Exception, so errors based only on
      // BaseException, such as KeyboardInterrupt or SystemExit, are not.
      return e.matches(PyExc_Exception);
    } catch (...) {
      return true;
    }
  }

  std::string error_text(std::exception_ptr error) override {
    pycommon::Caught c = pycommon::caught(error);
    // Python errors are rendered through error_line; any other exception uses the text captured
    // for it.
    return c.python ? pycommon::error_line(*c.python) : c.text;
  }
  void dld_set_para() override { pycommon::call_method(dld(), "SetDLDPara", args_); }
  void stat_init(tarvok::ImageRef rec) override { pycommon::call_method(dld(), "DLDStatInit", at(rec)); }
  void set_skip(tarvok::ImageRef rec) override { pycommon::call_method(dld(), "SetDLDSkip", at(rec)); }
  void set_fail(tarvok::ImageRef rec, long long c) override { pycommon::call_method(dld(), "SetDLDFail", at(rec), c); }
  void syn_det_step_start() override { pycommon::call_method(dld(), "SetDLDSynDetStepStart"); }
  // Only 0 reports success. Any other code, negative ones included, is passed to the failure call.
  void syn_det_result(tarvok::ImageRef rec, long long c) override {
    if (c == 0)
      pycommon::call_method(dld(), "SetDLDSynDetSuc", at(rec));
    else
      pycommon::call_method(dld(), "SetDLDSynDetFail", at(rec), c);
  }
  long long try_download(tarvok::ImageRef rec) override {
    // Always passes the OBM identifier, whatever the record is; try_download_form is the variant
    // that takes a chosen identifier.
    return result(pycommon::call_method(dld(), "TryDownload", ser(), at(rec), m_.g.attr("Image", "OBMIDENTIFIER")));
  }
  long long pre_sync() override { return result(pycommon::call_method(dld(), "DLDPreSync", ser())); }
  long long try_download_form(tarvok::ImageRef rec, tarvok::Ident id) override {
    return result(pycommon::call_method(dld(), "TryDownloadForm", ser(), at(rec), ident(id, rec)));
  }
  long long detect_try_sync() override { return result(pycommon::call_method(dld(), "DetectTrySync", ser())); }

  long long lpc_sync_process() override { return result(pycommon::call_method(lpc(), "LPCSyncProcess", args_)); }
  long long lpc_burn_one_trig() override { return result(pycommon::call_method(lpc(), "LPCBurnOneTrig", args_)); }
  long long lpc_get_burn_stat() override { return result(pycommon::call_method(lpc(), "LPCGetBurnStat", args_)); }
  // Any nonzero status counts as synced.
  bool lpc_synced() override { return !is_zero(pycommon::call_method(lpc(), "GetSyncStat")); }
  void lpc_reset_sync() override { pycommon::call_method(lpc(), "ResetSyncStat"); }
  long long lpc_sys_reset() override { return result(pycommon::call_method(lpc(), "LPCSysReset", args_)); }

  void config_agent_baud() override { pycommon::call_method(lc(), "ConfigAgentBaud", args_); }
  void set_board_not_reset() override { pycommon::call_method(lc(), "SetBoardStatus",
                                                              m_.g.get("BoardStatusNotReset")); }
  void close_ser() override { pycommon::call_method(lc(), "CloseSer", args_); }
  long long open_ser() override { return result(pycommon::call_method(lc(), "OpenSer", args_)); }
  bool board_marked_reset() override { return pycommon::py_equal(lc().attr("BoardStatusVar"), m_.g.get("BoardStatusReset")); }
  bool board_marked_not_reset() override {
    return pycommon::py_equal(lc().attr("BoardStatusVar"), m_.g.get("BoardStatusNotReset"));
  }
  long long line_reset_board(int way) override { return result(pycommon::call_method(lc(), "ResetBoard", args_, ser(),
                                                                                     way)); }
  bool reset_ran() override {
    py::object l = lc();
    // A line control without _ResetRan counts as not having reset, and a present value is judged
    // by truthiness.
    return has(l, "_ResetRan") && pycommon::truthy(l.attr("_ResetRan"));
  }

  // Replaces args.ser, so every later ser() call in this adapter and in later steps gets the new
  // object at args.baud.
  void make_port() override { args_.attr("ser") = new_serial(m_, args_, args_.attr("baud")); }
  bool line_entry_found() override;
  // Needs line_entry_found to have returned true first, since entry_ is set only there. Both
  // args.port and the current port object take the entry's port.
  void name_port_from_entry() override {
    args_.attr("port") = entry_.attr("port");
    ser().attr("port") = entry_.attr("port");
  }
  void recfg_port_by_cli() override { pycommon::call_method(lc(), "ReCfgPortByCli", args_); }
  long long hold_port() override {
    py::object held = hold_line_port(m_, self_, args_);
    // A None from hold_line_port is read as 0, and any other value must be an int.
    return held.is_none() ? 0 : result(held);
  }
  // The port this command drives, for list_com to leave alone; the command frame clears it.
  void record_cur_port() override { self_.attr("CurPort") = pycommon::call_method(m_.g.attr("os", "path"), "realpath",
                                                                                  args_.attr("port")); }
  void set_keep_open() override { args_.attr("reset_detect_mod_stay_opened") = 1; }
  bool port_open() override { return pycommon::truthy(ser().attr("is_open")); }
  void new_line_port() override { args_.attr("ser") = new_port(m_, args_, args_.attr("baud")); }
  void set_trace_info() override {
    pycommon::call_object(m_.g.attr("Morvane", "SetTraceInfo"), args_);
    pycommon::call_object(m_.g.attr("Download", "SetTraceInfo"), args_);
  }
  std::string at_command_text() override {
    // The encoded bytes are kept in at_cmd_, so at_write has to come after this call in the same
    // adapter.
    at_cmd_ = pycommon::call_method(args_.attr("atreset"), "encode", "utf-8");
    return py::str(at_cmd_);
  }
  // Flushes pending output, then discards buffered input so that old bytes are not read as the
  // reply to the next command.
  void at_flush_both() override {
    py::object s = ser();
    pycommon::call_method(s, "flush");
    pycommon::call_method(s, "flushInput");
  }
  void at_write() override { pycommon::call_method(ser(), "write", at_cmd_); }
  long long at_baud() override { return result(args_.attr("atbaud")); }
  void new_at_port() override { args_.attr("ser") = new_port(m_, args_, args_.attr("atbaud")); }
  bool at_port_op(bool open, std::string& error) override {
    // The open or close runs with any Python error captured instead of raised.
    pycommon::NotedError e = pycommon::python_error([&] { pycommon::call_method(ser(), open ? "open" : "close"); });
    if (!e) return true;
    // Only a SerialException becomes a false result with its message in `error`; any other Python
    // error is raised again.
    if (!e->matches(m_.g.attr("serial", "SerialException"))) throw *e;
    error = pycommon::str_of(e->value());
    return false;
  }
  long long at_waiting() override { return result(ser().attr("in_waiting")); }
  // The response starts as empty bytes, so a read that never happens leaves bytes rather than
  // None.
  void set_at_response_empty() override { self_.attr("ATResetRspStr") = py::bytes(""); }
  std::string at_read_response(long long n) override {
    // The raw reply is stored on the line object, so it stays readable after the step; the
    // returned text is its str().
    self_.attr("ATResetRspStr") = pycommon::call_method(ser(), "read", n);
    return py::str(self_.attr("ATResetRspStr"));
  }
  void port_flush() override { pycommon::call_method(ser(), "flush"); }

  // Goes through GetAgDownloadStatus, so an override of that method and its debug log take part.
  // agent_status_is_running below reads the attribute directly and bypasses both.
  bool agent_running() override { return pycommon::py_equal(pycommon::call_method(self_, "GetAgDownloadStatus"), m_.g.get("AgDownloadStatus")); }
  bool agent_status_is_running() override {
    return pycommon::py_equal(self_.attr("AgDownloadStatusVar"), m_.g.get("AgDownloadStatus"));
  }
  void set_agent_running(bool running) override {
    pycommon::call_method(self_, "SetAgDownloadStatus", m_.g.get(running ? "AgDownloadStatus" : "AgNotDownloadStatus"));
  }
  bool cli_skip_connect() override { return is_one(pycommon::call_method(self_, "GetCliSkipConnect", args_)); }
  bool cli_flag() override { return !is_zero(pycommon::call_method(self_, "GetCliFlag", args_)); }
  bool try_recover() override { return !is_zero(pycommon::call_method(self_, "GetLPCTryRecover", args_)); }
  void set_at_response_none() override { self_.attr("ATResetRspStr") = py::none(); }
  // Steps are called by name on self, so a replacement defined on a subclass or set on the
  // instance is what runs.
  long long step(tarvok::HostStep s) override { return result(pycommon::call_method(self_, step_name(s), args_)); }
  void call_step(tarvok::HostStep s) override { pycommon::call_method(self_, step_name(s), args_); }
  long long step_sel(tarvok::HostStep s, int sel) override { return result(pycommon::call_method(self_, step_name(s),
                                                                                                 args_, sel)); }
  long long reset_board(int way) override { return result(pycommon::call_method(self_, "FlashOpResetBoard", args_, ser(), way)); }
  void update_after_reset() override { pycommon::call_method(self_, "UpdateStatAfterReset"); }
  void snapshot(const char* op) override { pycommon::call_method(self_, "LineOpSnap", op); }
  long long det_loop(bool configured_count) override {
    // With configured_count the loop runs args.detcnt times; otherwise it runs once.
    py::object count = configured_count ? args_.attr("detcnt") : py::int_(1);
    return result(pycommon::call_method(self_, "BootSyncDetLoop", args_, count));
  }
  void det_clear() override { pycommon::call_method(det(), "BootDetClearStat"); }
  // The count is an int as range() takes it (TypeError otherwise).
  long long det_count() override { return pycommon::to_i64_sat(loop_count_); }
  // BootSyncDetLoop sets this before running the loop. det_count depends on it, since loop_count_
  // starts empty.
  void set_loop_count(py::object count) { loop_count_ = std::move(count); }
  void det_mark(long long idx) override { pycommon::call_method(det(), "BootDetMarkStat", idx); }
  void det_mark_fail() override {
    py::object m = det();
    // The fail and success marks use the values the detection manager itself holds as tDetFailStat
    // and tDetSuccessStat.
    pycommon::call_method(m, "BootDetMarkStat", m.attr("tDetFailStat"));
  }
  void det_mark_success() override {
    py::object m = det();
    pycommon::call_method(m, "BootDetMarkStat", m.attr("tDetSuccessStat"));
  }
  long long det_main() override { return result(pycommon::call_method(det(), "BootDetMgrMain", args_)); }

 private:
  // vector::at throws std::out_of_range for a handle id this adapter never issued.
  py::object at(tarvok::ImageRef rec) { return recs_.at(static_cast<std::size_t>(rec.id)); }
  py::object ser() { return args_.attr("ser"); }
  py::object dld() { return self_.attr("tDLDMgr"); }
  py::object lpc() { return self_.attr("tLPCMgr"); }
  py::object lc() { return self_.attr("tLineControl"); }
  py::object det() { return self_.attr("tBootDetMgr"); }
  // Ident::Args breaks out to the return after the switch, as would any value not listed, and
  // yields args.imgid.
  py::object ident(tarvok::Ident id, tarvok::ImageRef rec) {
    switch (id) {
      case tarvok::Ident::Obm: return m_.g.attr("Image", "OBMIDENTIFIER");
      case tarvok::Ident::Dkb: return m_.g.attr("Image", "DKBIDENTIFIER");
      case tarvok::Ident::Record: return at(rec).attr("imgid");
      case tarvok::Ident::RecordBody: return pycommon::call_method(at(rec).attr("imghd").attr("imgbody"),
                                                                   "GetIdentifier");
      case tarvok::Ident::Args: break;
    }
    return args_.attr("imgid");
  }
  // The record's own preparation lock, made at its first use (one per record object).
  py::object prep_lock(tarvok::ImageRef rec) {
    py::object locks = self_.attr("_PrepLocks");
    // A new Lock is made on every call, but setdefault keeps only the first one stored for the
    // record. The dictionary's weak keys drop a record's lock once the record itself is collected.
    return pycommon::call_method(locks, "setdefault", at(rec), pycommon::call_object(m_.g.attr("threading", "Lock")));
  }
  // A release on the way out of an exception must not raise a second one. The host's end of
  // this thread unwinds without the GIL (and not as an uncaught exception): no release then.
  template <class F>
  void quietly_if_unwinding(F&& f, const char* what) {
    // With no exception in flight and the GIL held, the release runs directly and its errors
    // propagate. Otherwise release_quietly runs it.
    if (std::uncaught_exceptions() == 0 && pycommon::holds_gil()) return f();
    pycommon::release_quietly(std::forward<F>(f), what);
  }

  const Context& m_;
  // entry_, at_cmd_ and loop_count_ stay empty until line_entry_found, at_command_text and
  // set_loop_count fill them.
  py::object self_, args_, entry_, at_cmd_, loop_count_;
  std::vector<py::object> recs_;
};

// Binds `name` as a method that runs the core procedure `proc` over the line and its args, the
// adapter in every role the procedure takes.
template <class R, class... Roles>
void bind_step(py::object cls, const Context& m, const char* name, R (*proc)(Roles&...)) {
  // Every call builds a fresh adapter over that call's self and args. run_with then hands the one
  // adapter to the procedure in each role it takes.
  pycommon::add_method(cls, name, [m, proc](py::object self, py::object args) {
    PyFlash io(m, self, args);
    return tarvok::run_with(proc, io);
  }, py::arg("self"), py::arg("args"));
}
template <class R, class... Roles>
void bind_step(py::object cls, const Context& m, tarvok::HostStep step, R (*proc)(Roles&...)) {
  // Takes the name from kStepNames, so the method bound here is the one PyFlash::step later calls
  // for the same step.
  bind_step(cls, m, step_name(step), proc);
}

// The line operations (TryConnect, TryAgDldOrSync, Burn, BurnOne, BurnAg, IdleSyncDetect and the
// single LPC operations) bound onto the class.
void bind_line_operations(py::object cls, const Context& m);

}  // namespace tarvok_py::flash
