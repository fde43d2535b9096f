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
  // The folder of COM<n> links.
  static std::string portsDir();
  // The device path for COM<n>; none for n < 1 or when neither the link nor /dev/COM<n> exists.
  // A dangling link is returned as is (opening it fails).
  static std::optional<std::string> resolve(int n);
  // Names "COM<n>" of the entries in the ports folder (dangling links included), unsorted.
  static std::vector<std::string> list();
};

}  // namespace zplat
