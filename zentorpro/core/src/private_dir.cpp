/*
 * Makes sure a directory is private to the current user. MakePrivateDir creates it with mode 0700
 * when it is absent, then sends new and existing directories alike through PrivateDirProblem. That
 * check uses lstat, so a symbolic link is refused and not followed, and it tests type, owner and
 * the caller's forbidden mode bits.
 */
#include "zentor/private_dir.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace zentor {

std::string PrivateDirProblem(const std::string& dir, const std::string& what, mode_t forbidden) {
  const std::string name = what + " " + dir;
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return name + ": " + std::strerror(errno);
  if (S_ISLNK(st.st_mode)) return name + " is a symbolic link";
  if (!S_ISDIR(st.st_mode)) return name + " is not a directory";
  if (st.st_uid != ::geteuid()) return name + " is not owned by this user";
  if ((st.st_mode & forbidden) != 0)
    return name + ((forbidden & 044) != 0 ? " is open to other users" : " is writable by other users");
  return {};
}

std::string MakePrivateDir(const std::string& dir, const std::string& what, mode_t forbidden) {
  if (::mkdir(dir.c_str(), 0700) == 0) {
    // The umask may have taken bits away, never added any; chmod makes it exactly 0700.
    if (::chmod(dir.c_str(), 0700) != 0) return what + " " + dir + ": " + std::strerror(errno);
  } else if (errno != EEXIST) {
    return what + " " + dir + ": " + std::strerror(errno);
  }
  // An existing directory is only checked, never changed, so a wrong owner or mode is reported.
  return PrivateDirProblem(dir, what, forbidden);
}

}  // namespace zentor
