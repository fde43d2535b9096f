#pragma once
// A private ZENTOR_PORTS_DIR for one test: COM<n> links to pseudo-terminals; the variable is
// restored and the folder removed at the end.
#include <optional>
#include <string>

#include "ztest/process.hpp"

namespace ztest {

class PortsDir {
 public:
  PortsDir();
  ~PortsDir();
  PortsDir(const PortsDir&) = delete;
  PortsDir& operator=(const PortsDir&) = delete;

  const std::string& path() const { return dir_.path(); }
  // Creates (or replaces) the link COM<n> -> target; returns the link path.
  std::string link(int com, const std::string& target);
  void unlink(int com);

 private:
  TempDir dir_;  // the folder; removed after the variable is restored
  std::optional<std::string> previous_;
};

}  // namespace ztest
