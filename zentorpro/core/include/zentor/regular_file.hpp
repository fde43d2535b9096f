#pragma once
// Opening the files the tool reads (packages, images, configuration): never blocking, and only
// ever a regular file, so a FIFO, a device or a folder named by mistake is refused at once.
// Settings files are read whole up to a bound, so a huge file named by mistake is refused too.
// Files the windows write are replaced whole: a temporary file beside the target, then a
// rename. A crash never leaves a half-written file, a link at the target is replaced rather
// than written through, and copying a file onto itself keeps its content.
#include <sys/stat.h>

#include <cstdint>
#include <string>

#include "zcommon/regular_file.hpp"

namespace zentor {

// Why a file cannot be used. A path that cannot be looked up for another reason than its absence
// (a folder on the way that may not be searched) is Unreadable.
using FileProblem = zcommon::FileRefusal;

// "missing", "not a regular file", "unreadable", "too large" (empty for None).
const char* FileProblemText(FileProblem p);

// What stat says of path: Missing (also for an empty path or one holding a NUL), NotRegular,
// Unreadable (any other stat failure), else None with size set. Nothing is opened.
FileProblem StatRegularFile(const std::string& path, uint64_t* size = nullptr);

// Whether the regular file at path can be opened for reading (it is opened and closed again,
// never read), with its size: None, or why not.
FileProblem ProbeRegularFile(const std::string& path, uint64_t* size = nullptr);

// A descriptor (blocking, close-on-exec) of the regular file at path, or -1 with *problem set.
// The open itself is non-blocking and the type is checked again on the open descriptor, so a
// file swapped for a FIFO between the two checks is refused too.
int OpenRegularFile(const std::string& path, FileProblem* problem = nullptr);

// What identifies one version of a file: which file it is (device, inode) and when and how it
// last changed (size, modification and change times to the nanosecond). A file rewritten in
// place or replaced by a rename no longer matches the stamp taken before.
struct FileStamp {
  bool known = false;  // false: nothing was stamped (no file), so nothing can be compared
  // Taken by whoever was handed the row, not by the reader of the file: taken again each time
  // the list is prepared anew. Not part of ==.
  bool renewable = false;
  uint64_t dev = 0, ino = 0, size = 0;
  int64_t mtimeSec = 0, mtimeNsec = 0, ctimeSec = 0, ctimeNsec = 0;

  static FileStamp Of(const struct stat& st);
  bool operator==(const FileStamp& o) const;
  bool operator!=(const FileStamp& o) const { return !(*this == o); }
};

// The stamp of the file a descriptor holds, or of the file at path (following links, as the
// opens do); unknown when it cannot be had.
FileStamp StampOf(int fd);
FileStamp StampOf(const std::string& path);

// The most a settings file the windows read (configuration, eFuse table, COM layout) may hold.
constexpr uint64_t kSettingsFileMaxBytes = uint64_t{1} << 20;

// Creates the target's folders as needed. false on any failure (the target is then untouched);
// error, when given, gets the errno of what failed.
bool ReplaceFile(const std::string& target, const std::string& bytes, int* error = nullptr);
// Copies source (read as ReadWholeFile reads it) onto target. false when the source cannot be
// read (sourceProblem set) or the target cannot be written (sourceProblem None, error set).
bool ReplaceFileFrom(const std::string& target, const std::string& source,
                     FileProblem* sourceProblem = nullptr, int* error = nullptr);

// The content of the regular file at path when it holds at most maxBytes; false otherwise, with
// problem (when given) saying why. The open never blocks (OpenRegularFile).
bool ReadWholeFile(const std::string& path, std::string& out, uint64_t maxBytes = kSettingsFileMaxBytes,
                   FileProblem* problem = nullptr);

// "<what> <path> cannot be written: <reason>" for a failed write with errno error.
std::string WriteFailureLine(const std::string& what, const std::string& path, int error);

}  // namespace zentor
