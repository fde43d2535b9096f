/*
 * Tests that PortResolver finds COM ports through links named COMn in its ports folder: resolving
 * a number, listing the links, and choosing the default folder from ZENTOR_HOME, or else from
 * HOME, when ZENTOR_PORTS_DIR is unset.
 */
#include "zplat/port_resolver.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "ztest/ports_dir.hpp"

using zplat::PortResolver;

TEST(PortResolver, LinksInThePortsFolder) {
  ztest::PortsDir dir;
  EXPECT_EQ(PortResolver::portsDir(), dir.path());
  const std::string l3 = dir.link(3, "/dev/null");
  const std::string l12 = dir.link(12, "/nonexistent/tty");  // dangling: listed, fails at open
  EXPECT_EQ(PortResolver::resolve(3), l3);
  EXPECT_EQ(PortResolver::resolve(12), l12);
  // Numbers below 1 resolve to nothing even though links exist for 3 and 12.
  EXPECT_FALSE(PortResolver::resolve(0));
  EXPECT_FALSE(PortResolver::resolve(-4));
  EXPECT_FALSE(PortResolver::resolve(4000));  // no link and no /dev/COM4000
  dir.link(1, "/dev/null");
  auto names = PortResolver::list();
  std::sort(names.begin(), names.end());
  // list() returns bare COMn names, not paths, in no fixed order, so the result is sorted before
  // comparing; the dangling COM12 link is still listed.
  EXPECT_EQ(names, (std::vector<std::string>{"COM1", "COM12", "COM3"}));
  dir.unlink(3);
  EXPECT_FALSE(PortResolver::resolve(3));
}

TEST(PortResolver, DefaultFolderUnderZentorHome) {
  // The values are copied into strings because the getenv pointers may not stay valid once setenv
  // or unsetenv changes the environment.
  const char* prevPorts = std::getenv("ZENTOR_PORTS_DIR");
  const std::string keepPorts = prevPorts ? prevPorts : "";
  const char* prevHome = std::getenv("ZENTOR_HOME");
  const std::string keepHome = prevHome ? prevHome : "";
  ::unsetenv("ZENTOR_PORTS_DIR");
  ::setenv("ZENTOR_HOME", "/tmp/zhome-test", 1);
  EXPECT_EQ(PortResolver::portsDir(), "/tmp/zhome-test/ports");
  ::unsetenv("ZENTOR_HOME");
  const char* prevUser = std::getenv("HOME");
  const std::string keepUser = prevUser ? prevUser : "";
  ::setenv("HOME", "/tmp/zuser", 1);
  // With both ZENTOR variables unset, the folder falls back to a path under HOME.
  EXPECT_EQ(PortResolver::portsDir(), "/tmp/zuser/.local/share/zentor/ports");
  if (prevUser) ::setenv("HOME", keepUser.c_str(), 1);
  if (prevPorts) ::setenv("ZENTOR_PORTS_DIR", keepPorts.c_str(), 1);
  if (prevHome) ::setenv("ZENTOR_HOME", keepHome.c_str(), 1);
}
