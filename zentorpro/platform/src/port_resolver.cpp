#include "zplat/port_resolver.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "zentor/zentor_home.hpp"

namespace zplat {

namespace {
std::string EnvOr(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return (v && *v) ? std::string(v) : fallback;
}

bool Exists(const std::string& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

bool IsComName(const char* s) {
  if (s[0] != 'C' || s[1] != 'O' || s[2] != 'M' || !s[3]) return false;
  for (const char* p = s + 3; *p; ++p)
    if (*p < '0' || *p > '9') return false;
  return s[3] != '0';
}
}  // namespace

std::string PortResolver::portsDir() {
  return EnvOr("ZENTOR_PORTS_DIR", zentor::ZentorHome() + "/ports");
}

std::optional<std::string> PortResolver::resolve(int n) {
  if (n < 1) return std::nullopt;
  const std::string name = "COM" + std::to_string(n);
  const std::string link = portsDir() + "/" + name;
  if (Exists(link)) return link;
  const std::string dev = "/dev/" + name;
  if (Exists(dev)) return dev;
  return std::nullopt;
}

std::vector<std::string> PortResolver::list() {
  std::vector<std::string> names;
  DIR* d = ::opendir(portsDir().c_str());
  if (!d) return names;
  while (const dirent* e = ::readdir(d))
    if (IsComName(e->d_name)) names.emplace_back(e->d_name);
  ::closedir(d);
  return names;
}

}  // namespace zplat
