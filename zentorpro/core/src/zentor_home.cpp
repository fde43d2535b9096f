#include "zentor/zentor_home.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

#include "zentor/private_dir.hpp"

namespace zentor {

std::string ZentorHome(std::string* problem) {
  if (problem) problem->clear();
  if (const char* h = std::getenv("ZENTOR_HOME"); h && *h) return h;
  if (const char* h = std::getenv("HOME"); h && *h) return std::string(h) + "/.local/share/zentor";
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir)
    return std::string(pw->pw_dir) + "/.local/share/zentor";
  // /tmp is shared by every user: only a folder of our own that nobody else can write to.
  const std::string dir = "/tmp/zentor-" + std::to_string(::getuid());
  std::string why = MakePrivateDir(dir, "data folder", 022);
  if (why.empty()) return dir;
  if (problem) *problem = why + "; refused";
  return {};
}

}  // namespace zentor
