/*
 * Gives tests a temporary ports folder. Construction points ZENTOR_PORTS_DIR at the folder and
 * keeps any earlier value, which destruction puts back; link() and unlink() add and remove COM<n>
 * symlinks inside it.
 */
#include "ztest/ports_dir.hpp"

#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

namespace ztest {

PortsDir::PortsDir() : dir_("zentor-ports") {
  if (const char* prev = std::getenv("ZENTOR_PORTS_DIR")) previous_ = prev;
  ::setenv("ZENTOR_PORTS_DIR", dir_.path().c_str(), 1);
}

PortsDir::~PortsDir() {
  if (previous_) ::setenv("ZENTOR_PORTS_DIR", previous_->c_str(), 1);
  else ::unsetenv("ZENTOR_PORTS_DIR");
}

std::string PortsDir::link(int com, const std::string& target) {
  const std::string p = dir_.file("COM" + std::to_string(com));
  ::unlink(p.c_str());
  if (::symlink(target.c_str(), p.c_str()) != 0) throw std::runtime_error("symlink failed: " + p);
  return p;
}

void PortsDir::unlink(int com) { ::unlink(dir_.file("COM" + std::to_string(com)).c_str()); }

}  // namespace ztest
