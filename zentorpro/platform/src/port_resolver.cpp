/*
 * Maps a COM port number to a device path. A ports-folder entry named COMn wins over /dev/COMn.
 * The folder counts only when PrivateDirProblem reports nothing; otherwise resolve refuses
 * outright instead of falling back.
 */
#include "zplat/port_resolver.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "zentor/private_dir.hpp"
#include "zentor/zentor_home.hpp"

namespace zplat {

namespace {
bool Exists(const std::string& p) {
  struct stat st {};
  // lstat does not follow links, so a dangling link still counts as present.
  return ::lstat(p.c_str(), &st) == 0;
}

// Accepts "COM" plus one or more digits with no leading zero: "COM3" and "COM12" pass; "COM",
// "COM0", "COM05" and "COMx" fail.
bool IsComName(const char* s) {
  if (s[0] != 'C' || s[1] != 'O' || s[2] != 'M' || !s[3]) return false;
  for (const char* p = s + 3; *p; ++p)
    if (*p < '0' || *p > '9') return false;
  return s[3] != '0';
}
}  // namespace

std::string PortResolver::portsDir(std::string* problem) {
  if (problem) problem->clear();
  // A non-empty ZENTOR_PORTS_DIR overrides the home-based folder.
  if (const char* v = std::getenv("ZENTOR_PORTS_DIR"); v && *v) return v;
  const std::string home = zentor::ZentorHome(problem);
  return home.empty() ? home : home + "/ports";
}

std::string PortResolver::trustedPortsDir(std::string* problem) {
  std::string why;
  std::string dir = portsDir(&why);
  // A folder that does not exist is no problem; resolve then goes straight to /dev.
  if (!dir.empty() && Exists(dir)) {
    why = zentor::PrivateDirProblem(dir, "ports folder", 022);
    if (!why.empty()) why += ", its ports are not used";
  }
  if (!why.empty()) dir.clear();
  if (problem) *problem = why;
  return dir;
}

std::optional<std::string> PortResolver::resolve(int n, std::string* problem) {
  if (problem) problem->clear();
  if (n < 1) return std::nullopt;
  const std::string name = "COM" + std::to_string(n);
  std::string why;
  const std::string dir = trustedPortsDir(&why);
  if (dir.empty() && !why.empty()) {
    // A link planted by someone else must never receive the burn's bytes.
    if (problem) *problem = why;
    return std::nullopt;
  }
  if (!dir.empty()) {
    const std::string link = dir + "/" + name;
    if (Exists(link)) return link;
  }
  const std::string dev = "/dev/" + name;
  if (Exists(dev)) return dev;
  return std::nullopt;
}

std::vector<std::string> PortResolver::list() {
  std::vector<std::string> names;
  const std::string dir = trustedPortsDir();
  if (dir.empty()) return names;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return names;
  while (const dirent* e = ::readdir(d))
    if (IsComName(e->d_name)) names.emplace_back(e->d_name);
  ::closedir(d);
  return names;
}

}  // namespace zplat
