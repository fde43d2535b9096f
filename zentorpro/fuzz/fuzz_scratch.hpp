#pragma once
// A private folder per fuzz process for the files a target hands to the code under test: the
// real code opens, stats and reads real files, so the input is written where it will look.
// Besides the files a target writes it holds a folder ("dir") and a FIFO ("fifo"), the
// non-regular files a path may name by mistake. Removed when the process exits normally.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "zentor/package.hpp"

namespace zfuzz {

class Scratch {
 public:
  static Scratch& get() {
    static Scratch* s = new Scratch();  // never destroyed: atexit removes the folder
    return *s;
  }

  const std::string& dir() const { return dir_; }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }

  // Writes the bytes as the whole file `name` (replaced, so a new inode and new stamps each time);
  // returns its path.
  std::string write(const std::string& name, const void* data, size_t size) const {
    const std::string p = path(name);
    const std::string tmp = p + ".tmp";
    FILE* f = std::fopen(tmp.c_str(), "wb");
    if (!f) std::abort();
    if (size && std::fwrite(data, 1, size, f) != size) std::abort();
    if (std::fclose(f) != 0 || std::rename(tmp.c_str(), p.c_str()) != 0) std::abort();
    return p;
  }

  void remove(const std::string& name) const { ::unlink(path(name).c_str()); }

 private:
  Scratch() {
    char tmpl[] = "/tmp/zentor-fuzz-XXXXXX";
    if (!::mkdtemp(tmpl)) std::abort();
    dir_ = tmpl;
    if (::mkdir(path("dir").c_str(), 0700) != 0 || ::mkfifo(path("fifo").c_str(), 0600) != 0) std::abort();
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(get().dir_, ec);
    });
  }
  std::string dir_;
};

// A broken promise: says where, then stops the run as a crash so the input is kept.
[[noreturn]] inline void Fail(int line = __builtin_LINE(), const char* file = __builtin_FILE()) {
  std::fprintf(stderr, "check failed at %s:%d\n", file, line);
  __builtin_trap();
}

// Size of the regular file at path, or -1 (missing, not regular); nothing is opened.
inline int64_t RegularSize(const std::string& path) {
  struct stat st {};
  if (path.empty() || ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  return static_cast<int64_t>(st.st_size);
}

// Our own reading of the range check: every entry holds at least one byte and lies inside its
// regular file.
inline bool AllInside(const zentor::BinList& list) {
  for (const zentor::BinInfo& b : list) {
    const int64_t size = RegularSize(b.path);
    const uint64_t start = b.FileIndexValue(), length = b.fileSizeValue();
    if (size < 0 || length == 0 || start + length > static_cast<uint64_t>(size)) return false;
  }
  return true;
}

}  // namespace zfuzz
