#pragma once
// COM numbers stay the user's names for ports. COM<n> resolves to the link
// $ZENTOR_PORTS_DIR/COM<n> (default $ZENTOR_HOME/ports, $ZENTOR_HOME defaulting to
// ~/.local/share/zentor), else /dev/COM<n>.
#include <optional>
#include <string>
#include <vector>

namespace zplat {

class PortResolver {
 public:
  // The folder of COM<n> links; empty (problem saying why) when the data folder was refused.
  static std::string portsDir(std::string* problem = nullptr);
  // portsDir() when it may be used: missing, or a real folder owned by this user that nobody
  // else can write to. Empty otherwise, problem then saying why (empty when there is none).
  static std::string trustedPortsDir(std::string* problem = nullptr);
  // The device path for COM<n>; none for n < 1 or when neither the link nor /dev/COM<n> exists,
  // and none (problem saying why) when the ports folder is there but may not be used.
  // A dangling link is returned as is (opening it fails).
  static std::optional<std::string> resolve(int n, std::string* problem = nullptr);
  // Names "COM<n>" of the entries in the ports folder (dangling links included), unsorted.
  static std::vector<std::string> list();
};

}  // namespace zplat
