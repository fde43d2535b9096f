#include "tarvok/flash_engine.hpp"

#include <cstdio>
#include <exception>

#include "mcore/thread_end.hpp"

namespace tarvok {

std::string hex(long long v) {
  char buf[24];
  unsigned long long m = v < 0 ? 0ULL - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
  std::snprintf(buf, sizeof buf, "%s%llx", v < 0 ? "-" : "", m);
  return buf;
}

namespace {

std::string failed(const char* what, long long ret) { return std::string(what) + " failed(0x" + hex(ret) + ")"; }

// The line's log lines with a code: `text` with its one "0x%x" replaced by the code.
std::string with_code(const char* fmt, long long ret) {
  std::string s(fmt);
  std::size_t at = s.find("%x");
  if (at != std::string::npos) s.replace(at, 2, hex(ret));
  return s;
}

// After a failure once the agent's download began, nothing about the board can be trusted: the
// boot code may be in the middle of the agent, the agent dead or in the middle of an image. The next command resets the board and downloads the
// agent again, whatever the reset policy (a board marked not reset is reset under policy 0).
void forget_agent(LineControlIo& lc, AgentStateIo& agent) {
  agent.set_agent_running(false);
  lc.set_board_not_reset();
}

// Holds a lock of the host for a scope: `release()` on the normal path lets a failing release
// reach the caller; on the way out of an exception the release is quiet.
class Hold {
 public:
  Hold(void (ImagesIo::*lock)(ImageRef), void (ImagesIo::*unlock)(ImageRef), ImagesIo& img, ImageRef rec)
      : img_(img), unlock_(unlock), rec_(rec) {
    (img_.*lock)(rec_);
    held_ = true;
  }
  void release() {
    if (!held_) return;
    held_ = false;
    (img_.*unlock_)(rec_);
  }
  ~Hold() noexcept {
    if (!held_) return;
    try {
      (img_.*unlock_)(rec_);
    } catch (abi::__forced_unwind&) {
      mcore::park_thread();  // nothing may leave a destructor, and the host is ending this thread
    } catch (...) {
    }
  }
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;

 private:
  ImagesIo& img_;
  void (ImagesIo::*unlock_)(ImageRef);
  ImageRef rec_;
  bool held_ = false;
};

// Head generation and loading of a shared record: 0 when the record is ready, else the failing
// step's code. The agent's head is made on every download (its flag stays clear), a normal
// image's head and every image's bytes once per table build. `agent`: a host error while making
// the agent's head becomes UnknownExceptError.
//
// The product line's image lock is held only while the record's flags are read; the head and
// the bytes are made under the record's own preparation lock, so lines that need the same
// record wait for its preparation only, and no line waits for another record or a transfer.
// Once the agent's bytes are loaded, its head is made without that lock: each line replaces
// the record's head whole with the same head, and the bytes on the wire are the loaded ones.
long long prepare_steps(JournalIo& j, ImagesIo& img, ImageRef rec, bool agent, Hold* hold) {
  if (!img.head_ready(rec)) {
    long long ret = 0;
    if (agent) {
      bool failed = false;
      try {
        ret = img.gen_agent_head(rec);
      } catch (abi::__forced_unwind&) {
        throw;  // the host ends this thread: nothing of the handler may run
      } catch (...) {
        if (!j.ordinary_error()) throw;  // an interrupt reaches the host after the unlock
        failed = true;
      }
      // Out of the handler: the host may end this thread in the calls below (see thread_end.hpp).
      if (failed) {
        if (hold) hold->release();
        j.log(Level::Error, "TryDownload GenAgImghd except");
        return j.code(Code::UnknownExcept);
      }
    } else {
      ret = img.gen_head(rec);
    }
    if (ret != 0) return ret;
  }
  if (!img.loaded(rec)) return img.load_image(rec);
  return 0;
}

long long prepare_image(JournalIo& j, ImagesIo& img, ImageRef rec, bool agent) {
  Hold snapshot(&ImagesIo::image_lock, &ImagesIo::image_unlock, img, rec);
  bool head = img.head_ready(rec);
  bool bytes = img.loaded(rec);
  snapshot.release();
  if (head && bytes) return 0;
  if (agent && bytes) return prepare_steps(j, img, rec, agent, nullptr);
  Hold hold(&ImagesIo::prepare_lock, &ImagesIo::prepare_unlock, img, rec);
  long long ret = prepare_steps(j, img, rec, agent, &hold);
  hold.release();
  return ret;
}

// Runs one transfer stage of an image whose state says it is being written. An exception (a
// port that vanished, a host error) leaves true states: the image failed with LineExceptError,
// the exception's text in the log, the agent forgotten; then the exception goes on to the frame.
template <class F>
long long guarded(JournalIo& j, DownloadIo& dld, LineControlIo& lc, AgentStateIo& agent, ImageRef rec, F&& stage) {
  std::exception_ptr failure;
  try {
    return stage();
  } catch (abi::__forced_unwind&) {
    throw;  // the host ends this thread: nothing of the handler may run
  } catch (...) {
    failure = std::current_exception();
  }
  // Out of the handler: the host may end this thread in the calls below (see thread_end.hpp).
  const std::string text = j.error_text(failure);
  long long code = j.code(Code::LineExcept);
  j.log(Level::Error, "TryDownload except(0x" + hex(code) + "): " + text);
  dld.set_fail(rec, code);
  forget_agent(lc, agent);
  std::rethrow_exception(failure);
}

// The roles an image transfer uses.
struct TransferRoles {
  JournalIo& j;
  DownloadIo& dld;
  LpcIo& lpc;
  LineControlIo& lc;
  AgentStateIo& agent;
};

// Burn-one trigger, download preamble, CRC-mode transfer and burn status of one prepared image:
// 0 or the code. `one`: the burn-one flavour (it marks a failed transfer itself and words a
// failed status like a failed transfer).
long long transfer_image(const TransferRoles& t, ImageRef rec, Ident id, bool one) {
  JournalIo& j = t.j;
  DownloadIo& dld = t.dld;
  LpcIo& lpc = t.lpc;
  return guarded(j, dld, t.lc, t.agent, rec, [&]() -> long long {
    long long ret = lpc.lpc_burn_one_trig();
    if (ret != 0) {
      j.log(Level::Error, failed("LPCBurnOneTrig", ret));
      dld.set_fail(rec, ret);
      return ret;
    }
    j.log(Level::Log, "LPCBurnOneTrig success");
    ret = dld.pre_sync();
    if (ret != 0) {
      j.log(Level::Error, failed("DLDPreSync", ret));
      dld.set_fail(rec, ret);
      return ret;
    }
    ret = dld.try_download_form(rec, id);
    if (ret != 0) {
      j.log(Level::Error, failed("TryDownload", ret));
      // The full burn leaves the marking to the transfer, which records its own failures.
      if (one) dld.set_fail(rec, ret);
      return ret;
    }
    if (!one) j.log(Level::Log, "TryDownload finish");
    ret = lpc.lpc_get_burn_stat();
    if (ret != 0) {
      dld.set_fail(rec, ret);
      j.log(Level::Error, failed(one ? "TryDownload" : "TryDownload LPCGetBurnStat", ret));
      return ret;
    }
    return 0;
  });
}

long long missing_record(JournalIo& j, const char* fmt) {
  long long err = j.code(Code::FileNotExist);
  j.log(Level::Error, with_code(fmt, err));
  return err;
}

void mark_skipped(JournalIo& j, ImagesIo& img, DownloadIo& dld, ImageRef rec) {
  j.log(Level::Log, "TryDownload skip:headpath=" + img.head_path(rec) + ", bodypath=" + img.body_path(rec));
  dld.stat_init(rec);
  dld.set_skip(rec);
}

}  // namespace

// -- steps --------------------------------------------------------------------------------------

long long download_agent(JournalIo& j, ArgsIo& args, ImagesIo& img, DownloadIo& dld, LineControlIo& lc,
                         AgentStateIo& agent) {
  dld.dld_set_para();
  bool skip;
  if (agent.agent_running()) {
    j.log(Level::Log, "agentboot is downloaded already");
    args.set_agskip(true);
    skip = true;
  } else {
    args.set_agskip(false);
    skip = agent.cli_skip_connect();
    if (skip) args.set_agskip(true);
  }
  const char* missing = "TryDownload agentboot failed(0x%x)";
  if (skip) {
    ImageRef rec = img.find_fixed(Fixed::Agent);
    if (rec.none()) return missing_record(j, missing);
    dld.stat_init(rec);
    dld.set_skip(rec);
    img.set_agent_record(rec);
    j.log(Level::Log, "TryDownload agentboot skip");
    return 0;
  }
  agent.set_agent_running(false);
  ImageRef rec = img.find_fixed(Fixed::Agent);
  if (rec.none()) return missing_record(j, missing);
  args.set_imgid(Ident::Obm, rec);
  long long ret = prepare_image(j, img, rec, true);
  if (ret != 0) return ret;
  img.set_agent_record(rec);
  dld.stat_init(rec);
  j.log(Level::Log, "TryDownload " + img.body_path(rec) + " start");
  ret = guarded(j, dld, lc, agent, rec, [&] { return dld.try_download(rec); });
  if (ret != 0) {
    j.log(Level::Error, failed("TryDownload", ret));
    return ret;
  }
  j.log(Level::Log, "TryDownload agentboot success");
  agent.set_agent_running(true);
  lc.config_agent_baud();
  return 0;
}

namespace {
// The code of a failed LPC sync: a sync that failed while an agent was believed running means
// the agent's link broke, unless the host's interrupt ended it (a break stays a break).
long long sync_failure_code(JournalIo& j, AgentStateIo& agent, long long ret) {
  if (!agent.agent_running() || ret == j.code(Code::DownloadBreak)) return ret;
  j.log(Level::Warn, "Agentboot connection break");
  return j.code(Code::AgentBootSync);
}
}  // namespace

long long lpc_sync_detect(JournalIo& j, ArgsIo& args, LpcIo& lpc, LineControlIo& lc, AgentStateIo& agent) {
  lc.config_agent_baud();
  if (args.detect() != Detect::One && !agent.agent_running()) {
    j.sleep(kRecoverySyncPause);
    j.log(Level::Log, "LPCSyncDetect try recovery");
  }
  long long ret = lpc.lpc_sync_process();
  if (ret != 0) {
    j.log(Level::Error, with_code("LPCSyncDetect failed(0x%x)", ret));
    ret = sync_failure_code(j, agent, ret);
    forget_agent(lc, agent);
    return ret;
  }
  j.log(Level::Log, "LPCSyncDetect: success");
  agent.set_agent_running(true);
  return 0;
}

long long download_burn(JournalIo& j, ArgsIo& args, ImagesIo& img, DownloadIo& dld, LpcIo& lpc, LineControlIo& lc,
                        AgentStateIo& agent) {
  struct Stage {
    Fixed which;
    Ident id;
    const char* missing;
  };
  for (Stage s : {Stage{Fixed::BootLoader, Ident::Obm, "TryDownload bl failed(0x%x)"},
                  Stage{Fixed::System, Ident::Dkb, "TryDownload sys failed(0x%x)"}}) {
    bool burn = !args.image_skipped(s.which);
    ImageRef rec = img.find_fixed(s.which);
    if (rec.none()) return missing_record(j, s.missing);
    if (!burn) {
      mark_skipped(j, img, dld, rec);
      continue;
    }
    args.set_imgid(s.id, rec);
    long long ret = prepare_image(j, img, rec, false);
    if (ret != 0) return ret;
    dld.stat_init(rec);
    std::string paths = "headpath=" + img.head_path(rec) + ", bodypath=" + img.body_path(rec);
    j.log(Level::Log, "TryDownload:" + paths);
    ret = transfer_image({j, dld, lpc, lc, agent}, rec, s.id, false);
    if (ret != 0) return ret;
    j.log(Level::Log, "TryDownload success:headpath=" + img.head_path(rec) + ", bodypath=" + img.body_path(rec));
  }
  return 0;
}

long long download_burn_one(JournalIo& j, ArgsIo& args, ImagesIo& img, DownloadIo& dld, LpcIo& lpc,
                            LineControlIo& lc, AgentStateIo& agent) {
  j.log(Level::Log, "DownloadBurnOne imgtype(" + args.imgtype_text() + ")");
  ImageRef rec = img.find_by_type();
  if (rec.none()) {
    j.log(Level::Error, "DownloadBurnOne: GetGLImgInfoByType fail, args.imgtype=" + args.imgtype_text());
    return j.code(Code::UnknownImage);
  }
  args.set_burnaddr_from(rec);
  args.set_imgid(Ident::Record, rec);
  j.log(Level::Log, "DownloadBurnOne imgtype(" + args.imgtype_text() + "), burnaddr(0x" + hex(args.burnaddr()) +
                        "), imgid(0x" + hex(args.imgid()) + ")");
  j.log(Level::Log, "DownloadBurnOne file " + img.body_path(rec) + " ");
  long long ret = prepare_image(j, img, rec, false);
  if (ret != 0) return ret;
  j.log(Level::Log, "TryDownload " + img.body_path(rec) + " start");
  dld.stat_init(rec);
  // The identifier the agent burns under is the one the prepared head carries.
  args.set_imgid(Ident::RecordBody, rec);
  ret = transfer_image({j, dld, lpc, lc, agent}, rec, Ident::Args, true);
  if (ret != 0) return ret;
  j.log(Level::Log, "TryDownload success");
  return 0;
}

long long at_reset_select(JournalIo& j, ArgsIo& args, LineControlIo& lc, AtPortIo& at, StepsIo& steps) {
  at.set_at_response_none();
  Detect d = args.detect();
  if (d != Detect::One && d != Detect::Two) return 0;
  if (args.at_command_empty()) {
    j.log(Level::Log, "BootSyncDetATReset args.atreset empty, cancel atreset");
    return 0;
  }
  lc.close_ser();
  long long ret = steps.step(HostStep::BootATResetCfgBaudOpen);
  if (ret != 0) {
    at.new_line_port();
    return lc.open_ser();
  }
  at.at_flush_both();
  j.log(Level::Log, at.at_command_text());
  at.at_write();
  j.sleep(kAtResetAnswerWait);
  steps.call_step(HostStep::BootATResetResponseCheck);
  at.port_flush();
  ret = steps.step(HostStep::BootATResetCfgBaudClose);
  if (ret != 0) return ret;
  at.new_line_port();
  ret = lc.open_ser();
  j.log(Level::Log, "ATReset finish");
  return ret;
}

namespace {

// The AT port's open or close: 0, or ComOpenFailErr after the two failure lines.
long long at_port(JournalIo& j, ArgsIo& args, AtPortIo& at, bool open) {
  std::string error;
  if (at.at_port_op(open, error)) return 0;
  j.log(Level::Debug, "args.ser.port :" + args.port_text());
  j.log(Level::Critical, std::string(open ? "\n ATResetOpen" : "\n ATResetClose") + ":A fatal error occurred: " + error);
  return j.code(Code::ComOpenFail);
}

}  // namespace

long long at_open(JournalIo& j, ArgsIo& args, AtPortIo& at) {
  at.new_at_port();
  j.log(Level::Log, "ATResetOpen:baud  " + std::to_string(at.at_baud()));
  return at_port(j, args, at, true);
}

long long at_close(JournalIo& j, ArgsIo& args, AtPortIo& at) { return at_port(j, args, at, false); }

void at_response_check(JournalIo& j, AtPortIo& at) {
  at.set_at_response_empty();
  j.log(Level::Log, "AT Reset Response check");
  if (at.at_waiting() <= 0) return;
  j.log(Level::Log, "AT Reset Response " + std::to_string(at.at_waiting()) + " bytes ");
  std::string text = at.at_read_response(at.at_waiting());
  j.log(Level::Log, "AT Reset Response  str " + text + " ");
}

long long boot_sync_select(ArgsIo& args, AgentStateIo& agent, StepsIo& steps) {
  if (args.skip_connect_is_1()) return 0;
  if (agent.agent_running()) return 0;
  Detect d = args.detect();
  if (d == Detect::Zero) return 0;
  return steps.det_loop(d == Detect::One);
}

long long boot_det_loop(JournalIo& j, StepsIo& steps, DetectionIo& det) {
  long long ret = 0;
  det.det_clear();
  long long count = det.det_count();
  for (long long idx = 0; idx < count; ++idx) {
    j.log(Level::Log, "BootSyncDetLoop " + std::to_string(idx));
    ret = steps.step(HostStep::BootDetATResetSel);
    if (ret != 0) {
      j.log(Level::Log, "BootDetATResetSel fail");
      det.det_mark_fail();
      return ret;
    }
    det.det_mark(idx);
    ret = det.det_main();
    if (ret == 0) {
      det.det_mark_success();
      return 0;
    }
  }
  if (ret != 0) det.det_mark_fail();
  return ret;
}

long long detect_try_sync(JournalIo& j, ArgsIo& args, DownloadIo& dld) {
  j.log(Level::Log, "DetectTrySync " + args.port_text() + " start");
  long long ret = dld.detect_try_sync();
  if (ret != 0)
    j.log(Level::Error, "DetectTrySync " + args.port_text() + " failed(0x" + hex(ret) + ")");
  else
    j.log(Level::Log, "DetectTrySync " + args.port_text() + " success");
  return ret;
}

// The agent and the LPC link are forgotten whenever this call really reset the board: a forced
// reset, a board that went from not reset to reset, and also a reset of a board already marked
// reset (policy 1), which the line control reports as having run.
long long flash_reset_board(LineControlIo& lc, StepsIo& steps, int way) {
  bool was_not_reset = lc.board_marked_not_reset();
  long long ret = lc.line_reset_board(way);
  bool went_reset = was_not_reset && lc.board_marked_reset();
  if (way == 1 || went_reset || lc.reset_ran()) steps.update_after_reset();
  return ret;
}

void update_after_reset(LpcIo& lpc, AgentStateIo& agent) {
  if (agent.agent_status_is_running()) agent.set_agent_running(false);
  if (lpc.lpc_synced()) lpc.lpc_reset_sync();
}

// -- line operations ----------------------------------------------------------------------------

namespace {

// Opening steps 1-5: port object, line check, port name, command-line port, snapshot; nothing
// here touches the port. -1 to go on, else the operation's result (never -1: codes are positive).
constexpr long long kGoOn = -1;

// The roles every line operation uses to open its line and close it again.
struct LineRoles {
  JournalIo& j;
  LineControlIo& lc;
  PortIo& port;
  AgentStateIo& agent;
  StepsIo& steps;
};

long long open_first(JournalIo& j, PortIo& port, StepsIo& steps, const Opening& op) {
  port.make_port();
  if (!port.line_entry_found()) {
    long long err = j.code(Code::ComOpenFail);
    j.log(Level::Error, with_code(op.fail_text, err));
    return err;
  }
  port.name_port_from_entry();
  port.recfg_port_by_cli();
  if (op.snapshot) steps.snapshot(op.snapshot);
  return kGoOn;
}

// Opening steps 6-9: reset, port opening, boot detection, trace switches. The port's hold comes
// first: a port held elsewhere ends the operation before the board is reset or its pins are
// driven, and a path that ends before this point (a skipped image) needs no port at all.
long long open_second(const LineRoles& r, const Opening& op, long long* detected) {
  long long held = r.port.hold_port();
  if (held != 0) {
    r.j.log(Level::Error, with_code(op.fail_text, held));
    return held;
  }
  r.port.record_cur_port();
  if (op.kept_open_by_reset) r.port.set_keep_open();
  long long ret = r.steps.reset_board(op.way);
  if (ret != 0) {
    r.j.log(Level::Error, with_code(op.fail_text, ret));
    if (op.close_after_failed_reset) r.lc.close_ser();
    return ret;
  }
  // An external reset, or a pulse that failed, leaves the port closed even when the pulse was
  // to keep it open: open it, so that the detection has a port.
  if (!op.kept_open_by_reset || !r.port.port_open()) {
    ret = r.lc.open_ser();
    if (ret != 0) return ret;
  }
  *detected = op.detection ? r.steps.step(HostStep::BootSyncDetSelProc) : 0;
  r.port.set_trace_info();
  return kGoOn;
}

long long open_line(const LineRoles& r, const Opening& op, long long* detected) {
  long long done = open_first(r.j, r.port, r.steps, op);
  if (done != kGoOn) return done;
  return open_second(r, op, detected);
}

// Selector 0 of the agent stage: download the agent, with the LPC sync as recovery.
long long agent_download_stage(JournalIo& j, ImagesIo& img, DownloadIo& dld, LineControlIo& lc, AgentStateIo& agent,
                               StepsIo& steps) {
  dld.syn_det_step_start();
  long long ret = steps.step(HostStep::DownloadAgent);
  if (ret == 0) return 0;
  j.log(Level::Error, with_code("DownloadAgent failed(0x%x)", ret));
  if (!agent.try_recover()) {
    // The boot code may be left in the middle of the agent's download, where it hears no
    // preamble: the next command must reset the board, whatever the reset policy.
    forget_agent(lc, agent);
    lc.close_ser();
    return ret;
  }
  long long lpc = steps.step(HostStep::LPCSyncDetect);
  ImageRef rec = img.agent_record();
  if (!rec.none()) dld.syn_det_result(rec, lpc);
  if (lpc != 0) {
    lc.close_ser();
    return ret;
  }
  return 0;
}

// The agent stage of the burns: download then sync when the detection found the boot code (or
// none was needed), the sync alone otherwise.
long long burn_agent_stage(StepsIo& steps, long long detected) {
  if (detected == 0) {
    long long ret = steps.step_sel(HostStep::TryAgDldOrSync, 0);
    if (ret != 0) return ret;
  }
  long long ret = steps.step_sel(HostStep::TryAgDldOrSync, 1);
  return ret != 0 ? ret : kGoOn;
}

// The image step of the burns: its code after the failure line, the port closed and the agent
// forgotten (it took part in the failed image), or kGoOn.
long long image_step(const LineRoles& r, HostStep step) {
  long long ret = r.steps.step(step);
  if (ret == 0) return kGoOn;
  r.j.log(Level::Error, with_code("Burn Failed(0x%x)", ret));
  forget_agent(r.lc, r.agent);
  r.lc.close_ser();
  return ret;
}

long long burn_ok(JournalIo& j, LineControlIo& lc) {
  lc.close_ser();
  j.log(Level::Log, "Burn OK!");
  return 0;
}

}  // namespace

long long try_ag_dld_or_sync(JournalIo& j, ImagesIo& img, DownloadIo& dld, LineControlIo& lc, AgentStateIo& agent,
                             StepsIo& steps, int sel) {
  if (sel == 0) return agent_download_stage(j, img, dld, lc, agent, steps);
  dld.syn_det_step_start();
  long long ret = steps.step(HostStep::LPCSyncDetect);
  if (ret != 0) {
    lc.close_ser();
    return ret;
  }
  return 0;
}

long long try_connect(JournalIo& j, ImagesIo& img, DownloadIo& dld, LpcIo& lpc, LineControlIo& lc, PortIo& port,
                      AgentStateIo& agent, StepsIo& steps) {
  long long detected = 0;
  long long done = open_line({j, lc, port, agent, steps}, opening_of(OpeningOp::TryConnect), &detected);
  if (done != kGoOn) return done;
  if (detected == 0) {
    long long ret = agent_download_stage(j, img, dld, lc, agent, steps);
    if (ret != 0) return ret;
  }
  lc.config_agent_baud();
  long long ret = lpc.lpc_sync_process();
  if (ret == 0) return 0;
  j.log(Level::Error, failed("LPCSyncProcess", ret));
  ret = sync_failure_code(j, agent, ret);
  j.log(Level::Error, failed("LPCSyncProcess", ret));
  forget_agent(lc, agent);
  lc.close_ser();
  return ret;
}

long long burn(JournalIo& j, LineControlIo& lc, PortIo& port, AgentStateIo& agent, StepsIo& steps) {
  const LineRoles r{j, lc, port, agent, steps};
  long long detected = 0;
  long long done = open_line(r, opening_of(OpeningOp::Burn), &detected);
  if (done != kGoOn) return done;
  done = burn_agent_stage(steps, detected);
  if (done != kGoOn) return done;
  done = image_step(r, HostStep::DownloadBurn);
  if (done != kGoOn) return done;
  agent.agent_running();  // asked for its log line: the agent's status after the burn
  return burn_ok(j, lc);
}

long long burn_one(JournalIo& j, ArgsIo& args, ImagesIo& img, DownloadIo& dld, LineControlIo& lc, PortIo& port,
                   AgentStateIo& agent, StepsIo& steps) {
  const LineRoles r{j, lc, port, agent, steps};
  const Opening& op = opening_of(OpeningOp::BurnOne);
  long long done = open_first(j, port, steps, op);
  if (done != kGoOn) return done;
  struct FixedStage {
    Fixed which;
    const char* missing;
  };
  for (FixedStage f : {FixedStage{Fixed::BootLoader, "TryDownload bl failed(0x%x)"},
                       FixedStage{Fixed::System, "TryDownload sys failed(0x%x)"}}) {
    if (!args.imgtype_is(f.which) || !args.image_skipped(f.which)) continue;
    ImageRef rec = img.find_fixed(f.which);
    if (rec.none()) return missing_record(j, f.missing);
    mark_skipped(j, img, dld, rec);
    j.log(Level::Log, "TryDownload skip");
    return 0;
  }
  long long detected = 0;
  done = open_second(r, op, &detected);
  if (done != kGoOn) return done;
  done = burn_agent_stage(steps, detected);
  if (done != kGoOn) return done;
  done = image_step(r, HostStep::DownloadBurnOne);
  if (done != kGoOn) return done;
  // A boot loader's head may have grown by the patch package: take the sizes again.
  if (args.imgtype_is(Fixed::BootLoader) && !args.image_skipped(Fixed::BootLoader) && args.patch_package_is_1())
    steps.snapshot("burnone");
  return burn_ok(j, lc);
}

long long burn_agent_only(JournalIo& j, ArgsIo& args, LineControlIo& lc, PortIo& port, AgentStateIo& agent,
                          StepsIo& steps) {
  OpeningOp which = args.detect() == Detect::Zero ? OpeningOp::BurnAgNoDetect : OpeningOp::BurnAgDetect;
  long long detected = 0;
  long long done = open_line({j, lc, port, agent, steps}, opening_of(which), &detected);
  if (done != kGoOn) return done;
  long long ret;
  if (detected == 0) {
    ret = steps.step_sel(HostStep::TryAgDldOrSync, 0);
  } else {
    if (!agent.try_recover()) {
      lc.close_ser();
      return detected;
    }
    ret = steps.step_sel(HostStep::TryAgDldOrSync, 1);
  }
  if (ret != 0) return ret;
  return burn_ok(j, lc);
}

long long idle_sync_detect(JournalIo& j, LineControlIo& lc, PortIo& port, AgentStateIo& agent, StepsIo& steps) {
  long long detected = 0;
  long long done = open_line({j, lc, port, agent, steps}, opening_of(OpeningOp::IdleSyncDetect), &detected);
  if (done != kGoOn) return done;
  agent.set_agent_running(false);
  long long ret = steps.step(HostStep::DetectTrySync);
  if (ret != 0)
    j.log(Level::Error, failed("IdleSyncDetect", ret));
  else
    j.log(Level::Log, "IdleSyncDetect success");
  lc.close_ser();
  return ret;
}

long long sys_reset(JournalIo& j, LpcIo& lpc, LineControlIo& lc, AgentStateIo& agent, StepsIo& steps) {
  if (!agent.cli_flag() && !agent.agent_running()) {
    j.log(Level::Error, "sysreset does need when not sync yet ");
    return j.code(Code::AgNotSyncInvRst);
  }
  long long ret = steps.step(HostStep::TryConnect);
  if (ret != 0) return ret;
  ret = lpc.lpc_sys_reset();
  lc.set_board_not_reset();
  steps.update_after_reset();
  return ret;
}

}  // namespace tarvok
