#pragma once
// The multiple-burn window's log file: "ZENTOR_LOG_<local time>.txt" in the log folder,
// window lines stamped with the local time, engine log blocks written unchanged. Every line and
// every block is one append. The file is only ever this user's own regular file; a log that
// cannot be opened or written is recorded once per file, for the window to say.
#include <string>

#include "zentor/clock.hpp"

namespace zentor {

class BurnLog {
 public:
  BurnLog(std::string folder, IClock& clock) : folder_(std::move(folder)), clock_(clock) {}
  ~BurnLog() { close(); }
  BurnLog(const BurnLog&) = delete;
  BurnLog& operator=(const BurnLog&) = delete;

  // The program's folder when it is writable, else $ZENTOR_HOME (created when missing).
  static std::string defaultFolder();

  bool isOpen() const { return fd_ >= 0; }
  // Opens a file named after the time now (closing the open one), appending to it when it is
  // already there. A link, anything but a regular file, another user's file, or any other
  // failure leaves the log closed and records why.
  void open();
  void close();
  // "%Y:%m:%d: %H:%M:%S " + text + CR LF.
  void writeLine(const std::string& text);
  void writeBlock(const std::string& bytes);
  // The path of the file opened last ("" before any).
  const std::string& path() const { return path_; }
  // The first failure of the file opened (or tried) last, "Log file <path> cannot be written:
  // <reason>", handed out once; "" when there is none or it was handed out.
  std::string takeFailure();

 private:
  void writeAll(const std::string& bytes);
  void fail(const std::string& path, const std::string& reason);
  std::string folder_;
  IClock& clock_;
  int fd_ = -1;
  std::string path_;
  std::string failure_;
  bool failed_ = false;  // a failure was recorded for the current file
};

}  // namespace zentor
