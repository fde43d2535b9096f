#include "ztest/ports_dir.hpp"

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

namespace ztest {

PortsDir::PortsDir() {
  const char* tmp = std::getenv("TMPDIR");
  std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/zentor-ports-XXXXXX";
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
  if (const char* prev = std::getenv("ZENTOR_PORTS_DIR")) previous_ = prev;
  ::setenv("ZENTOR_PORTS_DIR", path_.c_str(), 1);
}

PortsDir::~PortsDir() {
  if (DIR* d = ::opendir(path_.c_str())) {
    while (const dirent* e = ::readdir(d)) {
      const std::string n = e->d_name;
      if (n != "." && n != "..") ::unlink((path_ + "/" + n).c_str());
    }
    ::closedir(d);
  }
  ::rmdir(path_.c_str());
  if (previous_) ::setenv("ZENTOR_PORTS_DIR", previous_->c_str(), 1);
  else ::unsetenv("ZENTOR_PORTS_DIR");
}

std::string PortsDir::link(int com, const std::string& target) {
  const std::string p = path_ + "/COM" + std::to_string(com);
  ::unlink(p.c_str());
  if (::symlink(target.c_str(), p.c_str()) != 0) throw std::runtime_error("symlink failed: " + p);
  return p;
}

void PortsDir::unlink(int com) { ::unlink((path_ + "/COM" + std::to_string(com)).c_str()); }

}  // namespace ztest
