/*
 * Answers questions about a path through stat, which follows symbolic links, so a link is judged
 * by its target and a dangling link counts as absent. Each query reports failure through its
 * return value (false, nullptr or -1) rather than by throwing.
 */
#include "imagecore/files.hpp"

#include <sys/stat.h>


namespace imagecore {

namespace {
bool stat_path(const std::string& path, struct stat* st) {
  // An empty path, or one with an embedded NUL, is refused up front, since c_str() would hand stat
  // a shorter name than the string holds.
  if (path.empty() || path.find('\0') != std::string::npos) return false;
  return ::stat(path.c_str(), st) == 0;
}
}  // namespace

bool path_exists(const std::string& path) {
  struct stat st;
  return stat_path(path, &st);
}

bool is_folder(const std::string& path) {
  struct stat st;
  return stat_path(path, &st) && S_ISDIR(st.st_mode);
}

bool is_usable_file(const std::string& path) {
  struct stat st;
  return stat_path(path, &st) && S_ISREG(st.st_mode);
}

const char* special_file_kind(const std::string& path) {
  struct stat st;
  if (!stat_path(path, &st) || S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) return nullptr;
  if (S_ISFIFO(st.st_mode)) return "a FIFO";
  if (S_ISCHR(st.st_mode)) return "a character device";
  if (S_ISBLK(st.st_mode)) return "a block device";
  if (S_ISSOCK(st.st_mode)) return "a socket";
  return "not a regular file";
}

std::int64_t file_size(const std::string& path) {
  struct stat st;
  return stat_path(path, &st) ? static_cast<std::int64_t>(st.st_size) : -1;
}

}  // namespace imagecore
