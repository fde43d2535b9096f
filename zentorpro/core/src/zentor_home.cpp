#include "zentor/zentor_home.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace zentor {

std::string ZentorHome() {
  if (const char* h = std::getenv("ZENTOR_HOME"); h && *h) return h;
  std::string home = "/tmp";
  if (const char* h = std::getenv("HOME"); h && *h) home = h;
  else if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) home = pw->pw_dir;
  return home + "/.local/share/zentor";
}

}  // namespace zentor
