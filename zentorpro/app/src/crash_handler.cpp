#include "zapp/crash_handler.hpp"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "zentor/private_dir.hpp"
#include "zentor/zentor_home.hpp"

namespace zapp {
namespace fs = std::filesystem;

namespace {
constexpr const char* kLibraryName = "liberrcatch4417.so";
using InitFn = int (*)(int, int, int, int, int, const char*, const char*, int, int);

// The crash folder: created 0700, never a link, this user's own and closed to other writers,
// since the reports are written into it by name.
bool usableCrashDir(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir.parent_path(), ec);
  return zentor::MakePrivateDir(dir.string(), "crash folder", 022).empty() &&
         ::access(dir.c_str(), W_OK) == 0;
}
}  // namespace

std::string programDirectory() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  return exe.parent_path().string();
}

void initCrashHandlerIn(const std::string& programDir, const std::string& fallbackHome) {
  fs::path crashDir;
  if (!programDir.empty() && usableCrashDir(fs::path(programDir) / "crash"))
    crashDir = fs::path(programDir) / "crash";
  else if (!fallbackHome.empty() && usableCrashDir(fs::path(fallbackHome) / "crash"))
    crashDir = fs::path(fallbackHome) / "crash";
  if (programDir.empty() || programDir[0] != '/') return;  // never a search-path load
  const fs::path lib = fs::path(programDir) / kLibraryName;
  std::error_code ec;
  if (!fs::exists(lib, ec)) return;
  void* handle = ::dlopen(lib.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) return;
  auto fn = reinterpret_cast<InitFn>(::dlsym(handle, "InitExceptionHandler_i"));
  if (!fn) return;  // the library stays loaded, as it would after a successful call
  const std::string log = (crashDir / "crash.log").string();
  const std::string dump = (crashDir / "crash.dmp").string();
  (void)fn(1, 1, 1, 1, 1, log.c_str(), dump.c_str(), 0, 0);
}

void initCrashHandler() { initCrashHandlerIn(programDirectory(), zentor::ZentorHome()); }

}  // namespace zapp
