#pragma once
// A private ZENTOR_PORTS_DIR for one test: COM<n> links to pseudo-terminals; the variable is
// restored and the folder removed at the end.
#include <optional>
#include <string>

namespace ztest {

class PortsDir {
 public:
  PortsDir();
  ~PortsDir();
  PortsDir(const PortsDir&) = delete;
  PortsDir& operator=(const PortsDir&) = delete;

  const std::string& path() const { return path_; }
  // Creates (or replaces) the link COM<n> -> target; returns the link path.
  std::string link(int com, const std::string& target);
  void unlink(int com);

 private:
  std::string path_;
  std::optional<std::string> previous_;
};

}  // namespace ztest
