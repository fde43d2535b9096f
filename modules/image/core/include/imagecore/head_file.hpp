#pragma once
// Why a configured head file is refused when it is loaded, the error line the host's log gets and
// the name of the result code. The reading itself (within kMaxHeadFileBytes) is the caller's.
#include <string>

namespace imagecore {

enum class HeadFileCause {
  None,
  NotOpened,   // no regular file could be opened there (a folder, a FIFO): no line of its own
  Unreadable,  // the read failed
  TooLarge,    // larger than any head file: refused by its size, never read
};

struct HeadFileVerdict {
  HeadFileCause cause = HeadFileCause::None;
  std::string error_text;  // Unreadable: the system's text for the error
};

// The result code's name for a cause; nullptr for None.
const char* head_file_code(HeadFileCause cause);
// The error line of a refused head file in `step`; `shown` is the path as the host prints it.
// Empty when the cause has no line.
std::string head_file_line(const HeadFileVerdict& verdict, const std::string& step, const std::string& shown);

}  // namespace imagecore
