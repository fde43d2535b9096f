#include "tarvok/flash_engine.hpp"

#include <cstdio>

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
void forget_agent(FlashIo& io) {
  io.set_agent_running(false);
  io.set_board_not_reset();
}

// Holds a lock of the host for a scope: `release()` on the normal path lets a failing release
// reach the caller; on the way out of an exception the release is quiet.
class Hold {
 public:
  Hold(void (FlashIo::*lock)(ImageRef), void (FlashIo::*unlock)(ImageRef), FlashIo& io, ImageRef rec)
      : io_(io), unlock_(unlock), rec_(rec) {
    (io_.*lock)(rec_);
    held_ = true;
  }
  void release() {
    if (!held_) return;
    held_ = false;
    (io_.*unlock_)(rec_);
  }
  ~Hold() noexcept {
    if (!held_) return;
    try {
      (io_.*unlock_)(rec_);
    } catch (...) {
    }
  }
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;

 private:
  FlashIo& io_;
  void (FlashIo::*unlock_)(ImageRef);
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
long long prepare_steps(FlashIo& io, ImageRef rec, bool agent, Hold* hold) {
  if (!io.head_ready(rec)) {
    long long ret;
    if (agent) {
      try {
        ret = io.gen_agent_head(rec);
      } catch (...) {
        if (!io.ordinary_error()) throw;  // an interrupt reaches the host after the unlock
        if (hold) hold->release();
        io.log(Level::Error, "TryDownload GenAgImghd except");
        return io.code(Code::UnknownExcept);
      }
    } else {
      ret = io.gen_head(rec);
    }
    if (ret != 0) return ret;
  }
  if (!io.loaded(rec)) return io.load_image(rec);
  return 0;
}

long long prepare_image(FlashIo& io, ImageRef rec, bool agent) {
  Hold snapshot(&FlashIo::image_lock, &FlashIo::image_unlock, io, rec);
  bool head = io.head_ready(rec);
  bool bytes = io.loaded(rec);
  snapshot.release();
  if (head && bytes) return 0;
  if (agent && bytes) return prepare_steps(io, rec, agent, nullptr);
  Hold hold(&FlashIo::prepare_lock, &FlashIo::prepare_unlock, io, rec);
  long long ret = prepare_steps(io, rec, agent, &hold);
  hold.release();
  return ret;
}

// Runs one transfer stage of an image whose state says it is being written. An exception (a
// port that vanished, a host error) leaves true states: the image failed with LineExceptError,
// the exception's text in the log, the agent forgotten; then the exception goes on to the frame.
template <class F>
long long guarded(FlashIo& io, ImageRef rec, F&& stage) {
  try {
    return stage();
  } catch (...) {
    long long code = io.code(Code::LineExcept);
    io.log(Level::Error, "TryDownload except(0x" + hex(code) + "): " + io.error_text());
    io.set_fail(rec, code);
    forget_agent(io);
    throw;
  }
}

// Burn-one trigger, download preamble, CRC-mode transfer and burn status of one prepared image:
// 0 or the code. `one`: the burn-one flavour (it marks a failed transfer itself and words a
// failed status like a failed transfer).
long long transfer_image(FlashIo& io, ImageRef rec, Ident id, bool one) {
  return guarded(io, rec, [&]() -> long long {
    long long ret = io.lpc_burn_one_trig();
    if (ret != 0) {
      io.log(Level::Error, failed("LPCBurnOneTrig", ret));
      io.set_fail(rec, ret);
      return ret;
    }
    io.log(Level::Log, "LPCBurnOneTrig success");
    ret = io.pre_sync();
    if (ret != 0) {
      io.log(Level::Error, failed("DLDPreSync", ret));
      io.set_fail(rec, ret);
      return ret;
    }
    ret = io.try_download_form(rec, id);
    if (ret != 0) {
      io.log(Level::Error, failed("TryDownload", ret));
      // The full burn leaves the marking to the transfer, which records its own failures.
      if (one) io.set_fail(rec, ret);
      return ret;
    }
    if (!one) io.log(Level::Log, "TryDownload finish");
    ret = io.lpc_get_burn_stat();
    if (ret != 0) {
      io.set_fail(rec, ret);
      io.log(Level::Error, failed(one ? "TryDownload" : "TryDownload LPCGetBurnStat", ret));
      return ret;
    }
    return 0;
  });
}

long long missing_record(FlashIo& io, const char* fmt) {
  long long err = io.code(Code::FileNotExist);
  io.log(Level::Error, with_code(fmt, err));
  return err;
}

void mark_skipped(FlashIo& io, ImageRef rec) {
  io.log(Level::Log, "TryDownload skip:headpath=" + io.head_path(rec) + ", bodypath=" + io.body_path(rec));
  io.stat_init(rec);
  io.set_skip(rec);
}

}  // namespace

// -- steps --------------------------------------------------------------------------------------

long long download_agent(FlashIo& io) {
  io.dld_set_para();
  bool skip;
  if (io.agent_running()) {
    io.log(Level::Log, "agentboot is downloaded already");
    io.set_agskip(true);
    skip = true;
  } else {
    io.set_agskip(false);
    skip = io.cli_skip_connect();
    if (skip) io.set_agskip(true);
  }
  const char* missing = "TryDownload agentboot failed(0x%x)";
  if (skip) {
    ImageRef rec = io.find_fixed(Fixed::Agent);
    if (rec.none()) return missing_record(io, missing);
    io.stat_init(rec);
    io.set_skip(rec);
    io.set_agent_record(rec);
    io.log(Level::Log, "TryDownload agentboot skip");
    return 0;
  }
  io.set_agent_running(false);
  ImageRef rec = io.find_fixed(Fixed::Agent);
  if (rec.none()) return missing_record(io, missing);
  io.set_imgid(Ident::Obm, rec);
  long long ret = prepare_image(io, rec, true);
  if (ret != 0) return ret;
  io.set_agent_record(rec);
  io.stat_init(rec);
  io.log(Level::Log, "TryDownload " + io.body_path(rec) + " start");
  ret = guarded(io, rec, [&] { return io.try_download(rec); });
  if (ret != 0) {
    io.log(Level::Error, failed("TryDownload", ret));
    return ret;
  }
  io.log(Level::Log, "TryDownload agentboot success");
  io.set_agent_running(true);
  io.config_agent_baud();
  return 0;
}

namespace {
// The code of a failed LPC sync: a sync that failed while an agent was believed running means
// the agent's link broke.
long long sync_failure_code(FlashIo& io, long long ret) {
  if (!io.agent_running()) return ret;
  io.log(Level::Warn, "Agentboot connection break");
  return io.code(Code::AgentBootSync);
}
}  // namespace

long long lpc_sync_detect(FlashIo& io) {
  io.config_agent_baud();
  if (io.detect() != Detect::One && !io.agent_running()) {
    io.sleep(kRecoverySyncPause);
    io.log(Level::Log, "LPCSyncDetect try recovery");
  }
  long long ret = io.lpc_sync_process();
  if (ret != 0) {
    io.log(Level::Error, failed("LPCSyncDetect", ret));
    ret = sync_failure_code(io, ret);
    forget_agent(io);
    return ret;
  }
  io.log(Level::Log, "LPCSyncDetect: success");
  io.set_agent_running(true);
  return 0;
}

long long download_burn(FlashIo& io) {
  struct Stage {
    Fixed which;
    Ident id;
    const char* missing;
  };
  for (Stage s : {Stage{Fixed::BootLoader, Ident::Obm, "TryDownload bl failed(0x%x)"},
                  Stage{Fixed::System, Ident::Dkb, "TryDownload sys failed(0x%x)"}}) {
    bool burn = !io.image_skipped(s.which);
    ImageRef rec = io.find_fixed(s.which);
    if (rec.none()) return missing_record(io, s.missing);
    if (!burn) {
      mark_skipped(io, rec);
      continue;
    }
    io.set_imgid(s.id, rec);
    long long ret = prepare_image(io, rec, false);
    if (ret != 0) return ret;
    io.stat_init(rec);
    std::string paths = "headpath=" + io.head_path(rec) + ", bodypath=" + io.body_path(rec);
    io.log(Level::Log, "TryDownload:" + paths);
    ret = transfer_image(io, rec, s.id, false);
    if (ret != 0) return ret;
    io.log(Level::Log, "TryDownload success:headpath=" + io.head_path(rec) + ", bodypath=" + io.body_path(rec));
  }
  return 0;
}

long long download_burn_one(FlashIo& io) {
  io.log(Level::Log, "DownloadBurnOne imgtype(" + io.imgtype_text() + ")");
  ImageRef rec = io.find_by_type();
  if (rec.none()) {
    io.log(Level::Error, "DownloadBurnOne: GetGLImgInfoByType fail, args.imgtype=" + io.imgtype_text());
    return io.code(Code::UnknownImage);
  }
  io.set_burnaddr_from(rec);
  io.set_imgid(Ident::Record, rec);
  io.log(Level::Log, "DownloadBurnOne imgtype(" + io.imgtype_text() + "), burnaddr(0x" + hex(io.burnaddr()) + "), imgid(0x" +
                    hex(io.imgid()) + ")");
  io.log(Level::Log, "DownloadBurnOne file " + io.body_path(rec) + " ");
  long long ret = prepare_image(io, rec, false);
  if (ret != 0) return ret;
  io.log(Level::Log, "TryDownload " + io.body_path(rec) + " start");
  io.stat_init(rec);
  // The identifier the agent burns under is the one the prepared head carries.
  io.set_imgid(Ident::RecordBody, rec);
  ret = transfer_image(io, rec, Ident::Args, true);
  if (ret != 0) return ret;
  io.log(Level::Log, "TryDownload success");
  return 0;
}

long long at_reset_select(FlashIo& io) {
  io.set_at_response_none();
  Detect d = io.detect();
  if (d != Detect::One && d != Detect::Two) return 0;
  if (io.at_command_empty()) {
    io.log(Level::Log, "BootSyncDetATReset args.atreset empty, cancel atreset");
    return 0;
  }
  io.close_ser();
  long long ret = io.step("BootATResetCfgBaudOpen");
  if (ret != 0) {
    io.new_line_port();
    return io.open_ser();
  }
  io.at_flush_both();
  io.log(Level::Log, io.at_command_text());
  io.at_write();
  io.sleep(kAtResetAnswerWait);
  io.call_step("BootATResetResponseCheck");
  io.port_flush();
  ret = io.step("BootATResetCfgBaudClose");
  if (ret != 0) return ret;
  io.new_line_port();
  ret = io.open_ser();
  io.log(Level::Log, "ATReset finish");
  return ret;
}

namespace {

// The AT port's open or close: 0, or ComOpenFailErr after the two failure lines.
long long at_port(FlashIo& io, bool open) {
  std::string error;
  if (io.at_port_op(open, error)) return 0;
  io.log(Level::Debug, "args.ser.port :" + io.port_text());
  io.log(Level::Critical, std::string(open ? "\n ATResetOpen" : "\n ATResetClose") + ":A fatal error occurred: " + error);
  return io.code(Code::ComOpenFail);
}

}  // namespace

long long at_open(FlashIo& io) {
  io.new_at_port();
  io.log(Level::Log, "ATResetOpen:baud  " + std::to_string(io.at_baud()));
  return at_port(io, true);
}

long long at_close(FlashIo& io) { return at_port(io, false); }

void at_response_check(FlashIo& io) {
  io.set_at_response_empty();
  io.log(Level::Log, "AT Reset Response check");
  if (io.at_waiting() <= 0) return;
  io.log(Level::Log, "AT Reset Response " + std::to_string(io.at_waiting()) + " bytes ");
  std::string text = io.at_read_response(io.at_waiting());
  io.log(Level::Log, "AT Reset Response  str " + text + " ");
}

long long boot_sync_select(FlashIo& io) {
  if (io.skip_connect_is_1()) return 0;
  if (io.agent_running()) return 0;
  Detect d = io.detect();
  if (d == Detect::Zero) return 0;
  return io.det_loop(d == Detect::One);
}

long long boot_det_loop(FlashIo& io) {
  long long ret = 0;
  io.det_clear();
  long long count = io.det_count();
  for (long long idx = 0; idx < count; ++idx) {
    io.log(Level::Log, "BootSyncDetLoop " + std::to_string(idx));
    ret = io.step("BootDetATResetSel");
    if (ret != 0) {
      io.log(Level::Log, "BootDetATResetSel fail");
      io.det_mark_fail();
      return ret;
    }
    io.det_mark(idx);
    ret = io.det_main();
    if (ret == 0) {
      io.det_mark_success();
      return 0;
    }
  }
  if (ret != 0) io.det_mark_fail();
  return ret;
}

long long detect_try_sync(FlashIo& io) {
  io.log(Level::Log, "DetectTrySync " + io.port_text() + " start");
  long long ret = io.detect_try_sync();
  if (ret != 0)
    io.log(Level::Error, "DetectTrySync " + io.port_text() + " failed(0x" + hex(ret) + ")");
  else
    io.log(Level::Log, "DetectTrySync " + io.port_text() + " success");
  return ret;
}

// The agent and the LPC link are forgotten whenever this call really reset the board: a forced
// reset, a board that went from not reset to reset, and also a reset of a board already marked
// reset (policy 1), which the line control reports as having run.
long long flash_reset_board(FlashIo& io, int way) {
  bool was_not_reset = io.board_marked_not_reset();
  long long ret = io.line_reset_board(way);
  bool went_reset = was_not_reset && io.board_marked_reset();
  if (way == 1 || went_reset || io.reset_ran()) io.update_after_reset();
  return ret;
}

void update_after_reset(FlashIo& io) {
  if (io.agent_status_is_running()) io.set_agent_running(false);
  if (io.lpc_synced()) io.lpc_reset_sync();
}

// -- line operations ----------------------------------------------------------------------------

namespace {

// Opening steps 1-5: port object, line check, port name, command-line port, snapshot; nothing
// here touches the port. -1 to go on, else the operation's result (never -1: codes are positive).
constexpr long long kGoOn = -1;

long long open_first(FlashIo& io, const Opening& op) {
  io.make_port();
  if (!io.line_entry_found()) {
    long long err = io.code(Code::ComOpenFail);
    io.log(Level::Error, with_code(op.fail_text, err));
    return err;
  }
  io.name_port_from_entry();
  io.recfg_port_by_cli();
  if (op.snapshot) io.snapshot(op.snapshot);
  return kGoOn;
}

// Opening steps 6-9: reset, port opening, boot detection, trace switches. The port's hold comes
// first: a port held elsewhere ends the operation before the board is reset or its pins are
// driven, and a path that ends before this point (a skipped image) needs no port at all.
long long open_second(FlashIo& io, const Opening& op, long long* detected) {
  long long held = io.hold_port();
  if (held != 0) {
    io.log(Level::Error, with_code(op.fail_text, held));
    return held;
  }
  io.record_cur_port();
  if (op.kept_open_by_reset) io.set_keep_open();
  long long ret = io.reset_board(op.way);
  if (ret != 0) {
    io.log(Level::Error, with_code(op.fail_text, ret));
    if (op.close_after_failed_reset) io.close_ser();
    return ret;
  }
  // An external reset, or a pulse that failed, leaves the port closed even when the pulse was
  // to keep it open: open it, so that the detection has a port.
  if (!op.kept_open_by_reset || !io.port_open()) {
    ret = io.open_ser();
    if (ret != 0) return ret;
  }
  *detected = op.detection ? io.step("BootSyncDetSelProc") : 0;
  io.set_trace_info();
  return kGoOn;
}

long long open_line(FlashIo& io, const Opening& op, long long* detected) {
  long long done = open_first(io, op);
  if (done != kGoOn) return done;
  return open_second(io, op, detected);
}

// Selector 0 of the agent stage: download the agent, with the LPC sync as recovery.
long long agent_download_stage(FlashIo& io) {
  io.syn_det_step_start();
  long long ret = io.step("DownloadAgent");
  if (ret == 0) return 0;
  io.log(Level::Error, failed("DownloadAgent", ret));
  if (!io.try_recover()) {
    // The boot code may be left in the middle of the agent's download, where it hears no
    // preamble: the next command must reset the board, whatever the reset policy.
    forget_agent(io);
    io.close_ser();
    return ret;
  }
  long long lpc = io.step("LPCSyncDetect");
  ImageRef agent = io.agent_record();
  if (!agent.none()) io.syn_det_result(agent, lpc);
  if (lpc != 0) {
    io.close_ser();
    return ret;
  }
  return 0;
}

// The agent stage of the burns: download then sync when the detection found the boot code (or
// none was needed), the sync alone otherwise.
long long burn_agent_stage(FlashIo& io, long long detected) {
  if (detected == 0) {
    long long ret = io.step_sel("TryAgDldOrSync", 0);
    if (ret != 0) return ret;
  }
  long long ret = io.step_sel("TryAgDldOrSync", 1);
  return ret != 0 ? ret : kGoOn;
}

// The image step of the burns: its code after the failure line, the port closed and the agent
// forgotten (it took part in the failed image), or kGoOn.
long long image_step(FlashIo& io, const char* method) {
  long long ret = io.step(method);
  if (ret == 0) return kGoOn;
  io.log(Level::Error, with_code("Burn Failed(0x%x)", ret));
  forget_agent(io);
  io.close_ser();
  return ret;
}

long long burn_ok(FlashIo& io) {
  io.close_ser();
  io.log(Level::Log, "Burn OK!");
  return 0;
}

}  // namespace

long long try_ag_dld_or_sync(FlashIo& io, int sel) {
  if (sel == 0) return agent_download_stage(io);
  io.syn_det_step_start();
  long long ret = io.step("LPCSyncDetect");
  if (ret != 0) {
    io.close_ser();
    return ret;
  }
  return 0;
}

long long try_connect(FlashIo& io) {
  long long detected = 0;
  long long done = open_line(io, opening_of(OpeningOp::TryConnect), &detected);
  if (done != kGoOn) return done;
  if (detected == 0) {
    long long ret = agent_download_stage(io);
    if (ret != 0) return ret;
  }
  io.config_agent_baud();
  long long ret = io.lpc_sync_process();
  if (ret == 0) return 0;
  io.log(Level::Error, failed("LPCSyncProcess", ret));
  ret = sync_failure_code(io, ret);
  io.log(Level::Error, failed("LPCSyncProcess", ret));
  forget_agent(io);
  io.close_ser();
  return ret;
}

long long burn(FlashIo& io) {
  long long detected = 0;
  long long done = open_line(io, opening_of(OpeningOp::Burn), &detected);
  if (done != kGoOn) return done;
  done = burn_agent_stage(io, detected);
  if (done != kGoOn) return done;
  done = image_step(io, "DownloadBurn");
  if (done != kGoOn) return done;
  io.agent_running();  // asked for its log line: the agent's status after the burn
  return burn_ok(io);
}

long long burn_one(FlashIo& io) {
  const Opening& op = opening_of(OpeningOp::BurnOne);
  long long done = open_first(io, op);
  if (done != kGoOn) return done;
  struct FixedStage {
    Fixed which;
    const char* missing;
  };
  for (FixedStage f : {FixedStage{Fixed::BootLoader, "TryDownload bl failed(0x%x)"},
                       FixedStage{Fixed::System, "TryDownload sys failed(0x%x)"}}) {
    if (!io.imgtype_is(f.which) || !io.image_skipped(f.which)) continue;
    ImageRef rec = io.find_fixed(f.which);
    if (rec.none()) return missing_record(io, f.missing);
    mark_skipped(io, rec);
    io.log(Level::Log, "TryDownload skip");
    return 0;
  }
  long long detected = 0;
  done = open_second(io, op, &detected);
  if (done != kGoOn) return done;
  done = burn_agent_stage(io, detected);
  if (done != kGoOn) return done;
  done = image_step(io, "DownloadBurnOne");
  if (done != kGoOn) return done;
  // A boot loader's head may have grown by the patch package: take the sizes again.
  if (io.imgtype_is(Fixed::BootLoader) && !io.image_skipped(Fixed::BootLoader) && io.patch_package_is_1())
    io.snapshot("burnone");
  return burn_ok(io);
}

long long burn_agent_only(FlashIo& io) {
  OpeningOp which = io.detect() == Detect::Zero ? OpeningOp::BurnAgNoDetect : OpeningOp::BurnAgDetect;
  long long detected = 0;
  long long done = open_line(io, opening_of(which), &detected);
  if (done != kGoOn) return done;
  long long ret;
  if (detected == 0) {
    ret = io.step_sel("TryAgDldOrSync", 0);
  } else {
    if (!io.try_recover()) {
      io.close_ser();
      return detected;
    }
    ret = io.step_sel("TryAgDldOrSync", 1);
  }
  if (ret != 0) return ret;
  return burn_ok(io);
}

long long idle_sync_detect(FlashIo& io) {
  long long detected = 0;
  long long done = open_line(io, opening_of(OpeningOp::IdleSyncDetect), &detected);
  if (done != kGoOn) return done;
  io.set_agent_running(false);
  long long ret = io.step("DetectTrySync");
  if (ret != 0)
    io.log(Level::Error, failed("IdleSyncDetect", ret));
  else
    io.log(Level::Log, "IdleSyncDetect success");
  io.close_ser();
  return ret;
}

long long sys_reset(FlashIo& io) {
  if (!io.cli_flag() && !io.agent_running()) {
    io.log(Level::Error, "sysreset does need when not sync yet ");
    return io.code(Code::AgNotSyncInvRst);
  }
  long long ret = io.step("TryConnect");
  if (ret != 0) return ret;
  ret = io.lpc_sys_reset();
  io.set_board_not_reset();
  io.update_after_reset();
  return ret;
}

}  // namespace tarvok
