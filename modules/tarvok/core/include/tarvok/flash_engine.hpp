#pragma once
// The flash engine of one line, free of Python: the agent stage and the LPC sync, the burning of
// the fixed images and of one image, the AT-command reset, the boot detection loop, the reset
// bookkeeping and the line operations built from them. Each procedure asks the host for what it
// needs through the role interfaces below, in the order the host must see the calls; a step that
// the host may replace (a method on the line object) is reached through StepsIo, never called
// directly.
#include <exception>
#include <string>

#include <mcore/log_level.hpp>

#include "tarvok/flash_policy.hpp"

namespace tarvok {

using mcore::Level;

// Pause before a recovery sync while no agent is known to run: the boot code that may just have
// received the agent needs this long to start it and open its LPC link.
constexpr double kRecoverySyncPause = 2.0;
// How long the firmware has to answer the AT reset command before its answer is read.
constexpr double kAtResetAnswerWait = 0.5;

// Result codes of the outside modules, asked for when a procedure returns one.
enum class Code {
  FileNotExist,
  UnknownExcept,
  UnknownImage,
  AgentBootSync,
  ComOpenFail,
  AgNotSyncInvRst,
  LineExcept,
  DownloadBreak,
};

// The fixed images of the tables.
enum class Fixed { Agent, BootLoader, System };

// An image identifier: the boot loader's or the system's, the record's imgid, the identifier in
// the record's prepared head, or the command's args.imgid.
enum class Ident { Obm, Dkb, Record, RecordBody, Args };

// The command's detection mode (args.detect): 0, 1, 2 or anything else.
enum class Detect { Zero, One, Two, Other };

// An image record the host holds for the engine; `none()` when the table has no such record.
struct ImageRef {
  int id = -1;
  bool none() const { return id < 0; }
};

// The steps the engine asks the line object for by name: methods that a subclass or a test may
// replace. The binding alone knows the name each one has on the host's object.
enum class HostStep {
  BootATResetCfgBaudOpen,
  BootATResetResponseCheck,
  BootATResetCfgBaudClose,
  BootDetATResetSel,
  BootSyncDetSelProc,
  DownloadAgent,
  LPCSyncDetect,
  TryAgDldOrSync,
  DownloadBurn,
  DownloadBurnOne,
  DetectTrySync,
  TryConnect,
};
constexpr int kHostStepCount = static_cast<int>(HostStep::TryConnect) + 1;

// The host as the engine sees it, one small interface per role. Each procedure takes the roles
// it uses, always in this order: journal, args, images, download, LPC, line control, port, AT
// port, agent state, steps, detection. One adapter may play every role.

// Logging, time, result codes and the host error in flight.
class JournalIo {
 public:
  virtual ~JournalIo() = default;
  virtual void log(Level level, const std::string& text) = 0;
  virtual void sleep(double seconds) = 0;                               // unscaled; the host scales
  virtual long long code(Code c) = 0;
  // Whether the exception now being handled is an ordinary error (an Exception), not an
  // interrupt: only those become a result code.
  virtual bool ordinary_error() = 0;
  // A caught exception as one line: its type and its text. Called after the handler: the host's
  // text may run the host's code.
  virtual std::string error_text(std::exception_ptr error) = 0;
};

// The command's parameters (args).
class ArgsIo {
 public:
  virtual ~ArgsIo() = default;
  virtual Detect detect() = 0;
  virtual bool skip_connect_is_1() = 0;           // hasattr(args, "skipconnect") and == 1
  virtual bool image_skipped(Fixed f) = 0;        // args.blskip / args.sysskip != 0
  virtual void set_agskip(bool skip) = 0;
  virtual void set_imgid(Ident id, ImageRef rec) = 0;
  virtual void set_burnaddr_from(ImageRef rec) = 0;  // args.burnaddr = rec.burnaddr
  virtual std::string imgtype_text() = 0;         // str(args.imgtype)
  virtual bool imgtype_is(Fixed f) = 0;           // args.imgtype == "bootloader" / "system"
  virtual bool patch_package_is_1() = 0;          // args.gpppkg == 1
  virtual bool at_command_empty() = 0;            // args.atreset == ""
  virtual std::string port_text() = 0;            // str(args.ser.port)
  virtual long long burnaddr() = 0;               // args.burnaddr
  virtual long long imgid() = 0;                  // args.imgid
};

// The image tables and their records.
class ImagesIo {
 public:
  virtual ~ImagesIo() = default;
  virtual ImageRef find_fixed(Fixed f) = 0;       // GetImgInfoByIdx(imgidx_..)
  virtual ImageRef find_by_type() = 0;            // GetGLImgInfoByType(args.imgtype)
  virtual std::string head_path(ImageRef rec) = 0;
  virtual std::string body_path(ImageRef rec) = 0;
  virtual void set_agent_record(ImageRef rec) = 0;  // the module's agimginfo
  virtual ImageRef agent_record() = 0;

  // The image lock of the product line (the line's hooks); held only while the record's flags
  // are read. The record's own preparation lock serialises its head and load.
  virtual void image_lock(ImageRef rec) = 0;    // rec: the record whose flags are read
  virtual void image_unlock(ImageRef rec) = 0;
  virtual bool head_ready(ImageRef rec) = 0;      // GetGenImgHdFlag() != 0
  virtual bool loaded(ImageRef rec) = 0;          // GetLoadImgFlag() != 0
  virtual void prepare_lock(ImageRef rec) = 0;
  virtual void prepare_unlock(ImageRef rec) = 0;
  virtual long long gen_agent_head(ImageRef rec) = 0;  // GenAgImghd(args); throws on a host error
  virtual long long gen_head(ImageRef rec) = 0;        // GenImghd(args)
  virtual long long load_image(ImageRef rec) = 0;      // LoadImage(args)
};

// The download state of the line (Download's manager).
class DownloadIo {
 public:
  virtual ~DownloadIo() = default;
  virtual void dld_set_para() = 0;
  virtual void stat_init(ImageRef rec) = 0;
  virtual void set_skip(ImageRef rec) = 0;
  virtual void set_fail(ImageRef rec, long long code) = 0;
  virtual void syn_det_step_start() = 0;
  virtual void syn_det_result(ImageRef rec, long long code) = 0;  // SetDLDSynDetSuc / ..Fail
  virtual long long try_download(ImageRef rec) = 0;               // first-stage, agent boot
  virtual long long pre_sync() = 0;                               // DLDPreSync(args.ser)
  virtual long long try_download_form(ImageRef rec, Ident id) = 0;
  virtual long long detect_try_sync() = 0;                        // DLDManage.DetectTrySync
};

// The LPC link (Morvane's manager).
class LpcIo {
 public:
  virtual ~LpcIo() = default;
  virtual long long lpc_sync_process() = 0;
  virtual long long lpc_burn_one_trig() = 0;
  virtual long long lpc_get_burn_stat() = 0;
  virtual bool lpc_synced() = 0;                  // GetSyncStat() != 0
  virtual void lpc_reset_sync() = 0;
  virtual long long lpc_sys_reset() = 0;
};

// The line control of the line.
class LineControlIo {
 public:
  virtual ~LineControlIo() = default;
  virtual void config_agent_baud() = 0;
  virtual void set_board_not_reset() = 0;
  virtual void close_ser() = 0;
  virtual long long open_ser() = 0;
  virtual bool board_marked_reset() = 0;          // BoardStatusVar == BoardStatusReset
  virtual bool board_marked_not_reset() = 0;      // BoardStatusVar == BoardStatusNotReset
  virtual long long line_reset_board(int way) = 0;
  virtual bool reset_ran() = 0;                   // the line control's _ResetRan
};

// The port object of the command as a line operation opens the line.
class PortIo {
 public:
  virtual ~PortIo() = default;
  virtual void make_port() = 0;                   // closed port at args.baud, no name
  virtual bool line_entry_found() = 0;            // an entry of the line list is LineId; takes it
  virtual void name_port_from_entry() = 0;        // args.port and args.ser.port
  virtual void recfg_port_by_cli() = 0;
  // The port's exclusive hold from here to the command's end: 0, or the code of a port that is
  // missing or held elsewhere.
  virtual long long hold_port() = 0;
  virtual void record_cur_port() = 0;
  virtual void set_keep_open() = 0;               // args.reset_detect_mod_stay_opened = 1
  virtual bool port_open() = 0;
  virtual void set_trace_info() = 0;
};

// The port of the AT-command reset and the firmware's answer.
class AtPortIo {
 public:
  virtual ~AtPortIo() = default;
  virtual void set_at_response_none() = 0;
  virtual std::string at_command_text() = 0;     // the AT command's bytes as the host prints them
  virtual long long at_baud() = 0;                // args.atbaud
  virtual void new_at_port() = 0;                 // args.ser: a new port at args.atbaud, pins released
  // Opens or closes args.ser; false (with the error's text) when the port package refuses, an
  // exception for any other error.
  virtual bool at_port_op(bool open, std::string& error) = 0;
  virtual long long at_waiting() = 0;             // args.ser.in_waiting
  virtual void set_at_response_empty() = 0;       // ATResetRspStr = b''
  // Reads `n` bytes into ATResetRspStr (one assignment: a poller sees b'' or the whole answer)
  // and gives them as the host prints them.
  virtual std::string at_read_response(long long n) = 0;
  virtual void at_flush_both() = 0;               // flush, flushInput
  virtual void at_write() = 0;
  virtual void port_flush() = 0;
  virtual void new_line_port() = 0;               // args.ser: back at args.baud, pins released
};

// The line object's agent status and the policies it answers.
class AgentStateIo {
 public:
  virtual ~AgentStateIo() = default;
  virtual bool agent_running() = 0;               // GetAgDownloadStatus() == AgDownloadStatus
  virtual bool agent_status_is_running() = 0;     // AgDownloadStatusVar == AgDownloadStatus (no log)
  virtual void set_agent_running(bool running) = 0;
  virtual bool cli_skip_connect() = 0;            // GetCliSkipConnect(args) == 1
  virtual bool cli_flag() = 0;                    // GetCliFlag(args) != 0
  virtual bool try_recover() = 0;                 // GetLPCTryRecover(args) != 0
};

// The line object's own methods that the engine calls through the host, so that a replaced one
// is the one that runs.
class StepsIo {
 public:
  virtual ~StepsIo() = default;
  virtual long long step(HostStep s) = 0;         // self.<step>(args)
  virtual void call_step(HostStep s) = 0;         // self.<step>(args), its result unused
  virtual long long step_sel(HostStep s, int sel) = 0;  // self.<step>(args, sel)
  virtual long long reset_board(int way) = 0;     // self.FlashOpResetBoard(args, args.ser, way)
  virtual void update_after_reset() = 0;          // self.UpdateStatAfterReset()
  virtual void snapshot(const char* op) = 0;      // self.LineOpSnap(op)
  virtual long long det_loop(bool configured_count) = 0;  // self.BootSyncDetLoop(args, detcnt | 1)
};

// The boot detection's manager (Quellmar's) and the loop's attempt count.
class DetectionIo {
 public:
  virtual ~DetectionIo() = default;
  virtual void det_clear() = 0;
  virtual long long det_count() = 0;              // the loop's attempt count (after the clear)
  virtual void det_mark(long long idx) = 0;
  virtual void det_mark_fail() = 0;
  virtual void det_mark_success() = 0;
  virtual long long det_main() = 0;               // BootDetMgrMain(args)
};

// One object in every role: the binding's adapter over the line object, and the tests' script.
class FlashHost : public JournalIo,
                  public ArgsIo,
                  public ImagesIo,
                  public DownloadIo,
                  public LpcIo,
                  public LineControlIo,
                  public PortIo,
                  public AtPortIo,
                  public AgentStateIo,
                  public StepsIo,
                  public DetectionIo {};

// Python's "%x" of a number (a negative one with its sign).
std::string hex(long long v);

// Runs `proc` over one object that plays every role it takes.
template <class R, class... Roles, class Host>
R run_with(R (*proc)(Roles&...), Host& host) {
  return proc(static_cast<Roles&>(host)...);
}

// -- steps --------------------------------------------------------------------------------------
long long download_agent(JournalIo& j, ArgsIo& args, ImagesIo& img, DownloadIo& dld, LineControlIo& lc,
                         AgentStateIo& agent);  // DownloadAgent
long long lpc_sync_detect(JournalIo& j, ArgsIo& args, LpcIo& lpc, LineControlIo& lc,
                          AgentStateIo& agent);  // LPCSyncDetect
long long download_burn(JournalIo& j, ArgsIo& args, ImagesIo& img, DownloadIo& dld, LpcIo& lpc, LineControlIo& lc,
                        AgentStateIo& agent);  // DownloadBurn
long long download_burn_one(JournalIo& j, ArgsIo& args, ImagesIo& img, DownloadIo& dld, LpcIo& lpc,
                            LineControlIo& lc, AgentStateIo& agent);  // DownloadBurnOne
long long at_reset_select(JournalIo& j, ArgsIo& args, LineControlIo& lc, AtPortIo& at,
                          StepsIo& steps);                         // BootDetATResetSel
long long at_open(JournalIo& j, ArgsIo& args, AtPortIo& at);       // BootATResetCfgBaudOpen
long long at_close(JournalIo& j, ArgsIo& args, AtPortIo& at);      // BootATResetCfgBaudClose
void at_response_check(JournalIo& j, AtPortIo& at);                // BootATResetResponseCheck
long long boot_sync_select(ArgsIo& args, AgentStateIo& agent, StepsIo& steps);  // BootSyncDetSelProc
long long boot_det_loop(JournalIo& j, StepsIo& steps, DetectionIo& det);       // BootSyncDetLoop
long long detect_try_sync(JournalIo& j, ArgsIo& args, DownloadIo& dld);        // DetectTrySync
long long flash_reset_board(LineControlIo& lc, StepsIo& steps, int way);       // FlashOpResetBoard
void update_after_reset(LpcIo& lpc, AgentStateIo& agent);                      // UpdateStatAfterReset

// -- line operations ----------------------------------------------------------------------------
long long try_ag_dld_or_sync(JournalIo& j, ImagesIo& img, DownloadIo& dld, LineControlIo& lc, AgentStateIo& agent,
                             StepsIo& steps, int sel);  // TryAgDldOrSync
long long try_connect(JournalIo& j, ImagesIo& img, DownloadIo& dld, LpcIo& lpc, LineControlIo& lc, PortIo& port,
                      AgentStateIo& agent, StepsIo& steps);
long long burn(JournalIo& j, LineControlIo& lc, PortIo& port, AgentStateIo& agent, StepsIo& steps);
long long burn_one(JournalIo& j, ArgsIo& args, ImagesIo& img, DownloadIo& dld, LineControlIo& lc, PortIo& port,
                   AgentStateIo& agent, StepsIo& steps);
long long burn_agent_only(JournalIo& j, ArgsIo& args, LineControlIo& lc, PortIo& port, AgentStateIo& agent,
                          StepsIo& steps);  // BurnAg
long long idle_sync_detect(JournalIo& j, LineControlIo& lc, PortIo& port, AgentStateIo& agent, StepsIo& steps);
long long sys_reset(JournalIo& j, LpcIo& lpc, LineControlIo& lc, AgentStateIo& agent, StepsIo& steps);  // SysReset

}  // namespace tarvok
