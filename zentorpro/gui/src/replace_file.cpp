#include "zgui/replace_file.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>

#include "zcommon/replace_file.hpp"

namespace zgui {

namespace fs = std::filesystem;

bool readWholeFile(const std::string& path, std::string& out) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  std::stringstream ss;
  ss << f.rdbuf();
  if (f.bad()) return false;
  out = ss.str();
  return true;
}

bool replaceFile(const std::string& target, const std::string& bytes) {
  std::error_code ec;
  const fs::path dir = fs::path(target).parent_path();
  if (!dir.empty()) fs::create_directories(dir, ec);
  return zcommon::replace_file_atomically(target, bytes.data(), bytes.size(), nullptr, 0644);
}

bool replaceFileFrom(const std::string& target, const std::string& source) {
  std::string bytes;
  if (!readWholeFile(source, bytes)) return false;
  return replaceFile(target, bytes);
}

}  // namespace zgui
