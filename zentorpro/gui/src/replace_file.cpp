/*
 * Reads a file up to a size bound and writes a file by atomic replacement. replaceFileFrom chains
 * the two to copy a settings file, and writeFailureLine turns a failed write's errno into a
 * message.
 */
#include "zgui/replace_file.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "zcommon/replace_file.hpp"

namespace zgui {

namespace fs = std::filesystem;

bool readWholeFile(const std::string& path, std::string& out, uint64_t maxBytes, zentor::FileProblem* problem) {
  auto fail = [problem](zentor::FileProblem p) {
    if (problem) *problem = p;
    return false;
  };
  zentor::FileProblem p = zentor::FileProblem::None;
  const int fd = zentor::OpenRegularFile(path, &p);
  if (fd < 0) return fail(p);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return fail(zentor::FileProblem::Unreadable);
  }
  // A file whose size is already over the bound fails before any read.
  if (static_cast<uint64_t>(st.st_size) > maxBytes) {
    ::close(fd);
    return fail(zentor::FileProblem::TooLarge);
  }
  // The file may grow while it is read: never more than one byte past the bound.
  std::string bytes;
  char chunk[16384];
  for (;;) {
    // Reads stop at maxBytes + 1 bytes in total, so growth past the bound is caught without
    // reading the rest.
    const uint64_t room = maxBytes + 1 - bytes.size();
    const ssize_t n = ::read(fd, chunk, static_cast<size_t>(std::min<uint64_t>(sizeof chunk, room)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return fail(zentor::FileProblem::Unreadable);
    }
    if (n == 0) break;
    bytes.append(chunk, static_cast<size_t>(n));
    if (bytes.size() > maxBytes) break;
  }
  ::close(fd);
  if (bytes.size() > maxBytes) return fail(zentor::FileProblem::TooLarge);
  // out is assigned only on success; every failure leaves it as it was.
  out = std::move(bytes);
  if (problem) *problem = zentor::FileProblem::None;
  return true;
}

bool replaceFile(const std::string& target, const std::string& bytes, int* error) {
  std::error_code ec;
  const fs::path dir = fs::path(target).parent_path();
  // Missing parent folders are created first. The error_code overload keeps this from throwing,
  // and its outcome is not checked.
  if (!dir.empty()) fs::create_directories(dir, ec);
  return zcommon::replace_file_atomically(target, bytes.data(), bytes.size(), error, 0644);
}

bool replaceFileFrom(const std::string& target, const std::string& source, zentor::FileProblem* sourceProblem,
                     int* error) {
  std::string bytes;
  // A source problem is reported through sourceProblem and leaves error untouched.
  if (!readWholeFile(source, bytes, kSettingsFileMaxBytes, sourceProblem)) return false;
  return replaceFile(target, bytes, error);
}

std::string writeFailureLine(const std::string& what, const std::string& path, int error) {
  // An error of 0 is shown as EIO's message.
  return what + " " + path + " cannot be written: " + std::strerror(error ? error : EIO);
}

}  // namespace zgui
