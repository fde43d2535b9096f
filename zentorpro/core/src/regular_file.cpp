/*
 * File helpers built over the zcommon open and replace routines. They give a message for each
 * FileProblem, probe a path as a regular file, take stamps that show whether a file changed, read
 * a whole file under a byte bound, and replace a file's contents. ReplaceFileFrom chains
 * ReadWholeFile and ReplaceFile, limiting the source to kSettingsFileMaxBytes.
 */
#include "zentor/regular_file.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "zcommon/replace_file.hpp"

namespace zentor {

// None, and any value outside the cases, give an empty string.
const char* FileProblemText(FileProblem p) {
  switch (p) {
    case FileProblem::None: return "";
    case FileProblem::Missing: return "missing";
    case FileProblem::NotRegular: return "not a regular file";
    case FileProblem::Unreadable: return "unreadable";
    case FileProblem::TooLarge: return "too large";
  }
  return "";
}

FileProblem StatRegularFile(const std::string& path, uint64_t* size) {
  return zcommon::stat_regular_file(path, size);
}

// The caller owns the returned descriptor and must close it; a negative value comes with the
// refusal in *problem.
int OpenRegularFile(const std::string& path, FileProblem* problem) {
  const zcommon::OpenedFile f = zcommon::open_regular_file(path);
  if (problem) *problem = f.refusal;
  return f.fd;
}

// Opens the file rather than only stat'ing it, so any refusal from open_regular_file is returned;
// the size is written only on success.
FileProblem ProbeRegularFile(const std::string& path, uint64_t* size) {
  const zcommon::OpenedFile f = zcommon::open_regular_file(path);
  if (f.fd < 0) return f.refusal;
  if (size) *size = f.size;
  ::close(f.fd);
  return FileProblem::None;
}

// Device and inode change when a file is replaced by rename, and mtime or ctime change when it is
// edited in place, both to the nanosecond.
FileStamp FileStamp::Of(const struct stat& st) {
  FileStamp s;
  s.known = true;
  s.dev = static_cast<uint64_t>(st.st_dev);
  s.ino = static_cast<uint64_t>(st.st_ino);
  s.size = static_cast<uint64_t>(st.st_size);
  s.mtimeSec = st.st_mtim.tv_sec;
  s.mtimeNsec = st.st_mtim.tv_nsec;
  s.ctimeSec = st.st_ctim.tv_sec;
  s.ctimeNsec = st.st_ctim.tv_nsec;
  return s;
}

bool FileStamp::operator==(const FileStamp& o) const {
  return known == o.known && dev == o.dev && ino == o.ino && size == o.size && mtimeSec == o.mtimeSec &&
         mtimeNsec == o.mtimeNsec && ctimeSec == o.ctimeSec && ctimeNsec == o.ctimeNsec;
}

// A negative descriptor or a failing fstat yields a default stamp instead of an error.
FileStamp StampOf(int fd) {
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0) return {};
  return FileStamp::Of(st);
}

// stat follows symbolic links, so the stamp describes the target.
FileStamp StampOf(const std::string& path) {
  struct stat st {};
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return {};
  return FileStamp::Of(st);
}

namespace fs = std::filesystem;

bool ReadWholeFile(const std::string& path, std::string& out, uint64_t maxBytes, FileProblem* problem) {
  auto fail = [problem](FileProblem p) {
    if (problem) *problem = p;
    return false;
  };
  const zcommon::OpenedFile f = zcommon::open_regular_file(path);
  if (f.fd < 0) return fail(f.refusal);
  const int fd = f.fd;
  // Refused on the size seen at open, before any byte is read.
  if (f.size > maxBytes) {
    ::close(fd);
    return fail(FileProblem::TooLarge);
  }
  // The file may grow while it is read: never more than one byte past the bound.
  std::string bytes;
  char chunk[16384];
  for (;;) {
    // room never drops below 1, because the loop stops once bytes exceed maxBytes. With maxBytes
    // 10, up to 11 bytes are read, and an 11th byte marks the file TooLarge.
    const uint64_t room = maxBytes + 1 - bytes.size();
    const ssize_t n = ::read(fd, chunk, static_cast<size_t>(std::min<uint64_t>(sizeof chunk, room)));
    // A read interrupted by a signal is simply retried.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return fail(FileProblem::Unreadable);
    }
    if (n == 0) break;
    bytes.append(chunk, static_cast<size_t>(n));
    if (bytes.size() > maxBytes) break;
  }
  ::close(fd);
  if (bytes.size() > maxBytes) return fail(FileProblem::TooLarge);
  // out is written only on success.
  out = std::move(bytes);
  if (problem) *problem = FileProblem::None;
  return true;
}

bool ReplaceFile(const std::string& target, const std::string& bytes, int* error) {
  std::error_code ec;
  const fs::path dir = fs::path(target).parent_path();
  // Errors from creating parent folders stay in ec unchecked; the replace call alone decides the
  // result.
  if (!dir.empty()) fs::create_directories(dir, ec);
  return zcommon::replace_file_atomically(target, bytes.data(), bytes.size(), error, 0644);
}

bool ReplaceFileFrom(const std::string& target, const std::string& source, FileProblem* sourceProblem,
                     int* error) {
  std::string bytes;
  if (!ReadWholeFile(source, bytes, kSettingsFileMaxBytes, sourceProblem)) return false;
  return ReplaceFile(target, bytes, error);
}

std::string WriteFailureLine(const std::string& what, const std::string& path, int error) {
  // An error of 0 falls back to EIO, so the line always names a cause.
  return what + " " + path + " cannot be written: " + std::strerror(error ? error : EIO);
}

}  // namespace zentor
