#pragma once
// Opening the files both deliverables read or write by name: only ever a regular file, and never
// blocking, so a FIFO, a device or a folder named by mistake is refused at once instead of
// stalling the caller (a FIFO without a writer would block the open, a device might never end).
#include <sys/types.h>

#include <cstdint>
#include <string>

namespace zcommon {

// Why a file cannot be used.
enum class FileRefusal {
  None,        // usable
  Missing,     // no such path ("" and an embedded NUL included; a dangling link; a file on the way)
  NotRegular,  // a folder, a FIFO, a device, a socket: never read, a device never even opened
  Unreadable,  // a regular file that cannot be opened (no permission, ...)
  TooLarge,    // a regular file above the size its reader takes (the reader decides): never read
};

// What a path counts as when it cannot be looked up for a reason other than its absence (a
// folder on the way that may not be searched, an I/O error): ZentorPro calls such a file
// unreadable, the modules call it missing.
struct LookupRule {
  FileRefusal unreachable = FileRefusal::Unreadable;
};

// What stat says of path: Missing, NotRegular, Unreadable or the rule's refusal, else None with
// *size set. Nothing is opened.
FileRefusal stat_regular_file(const std::string& path, std::uint64_t* size = nullptr, LookupRule rule = {});

// A regular file opened for reading.
struct OpenedFile {
  int fd = -1;  // blocking, close-on-exec; -1 when refused
  FileRefusal refusal = FileRefusal::Missing;
  std::uint64_t size = 0;  // at the open
};

// Opens the regular file at path for reading. It is stat'ed first, so anything else is never
// opened (opening a device can have effects of its own); the open itself does not block and the
// type is checked again on the open descriptor, so a file swapped for a FIFO between the two
// is refused too. The caller owns and closes fd.
OpenedFile open_regular_file(const std::string& path, LookupRule rule = {});

// Opens path for writing with the caller's flags (access mode, O_CREAT, O_APPEND, O_TRUNC,
// O_NOFOLLOW, ...) and mode, without blocking (a FIFO planted at the name never stalls the open),
// and keeps the descriptor (blocking, close-on-exec) only when it is a regular file, and one of
// this user when own_only. -1 otherwise, with *error (when given) the errno of a failed open, or
// 0 when the open worked but the target was of the wrong kind or owner.
int open_regular_for_write(const std::string& path, int flags, mode_t mode, bool own_only = false,
                           int* error = nullptr);

}  // namespace zcommon
