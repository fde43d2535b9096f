/*
 * Path arithmetic on strings alone, with no file system access, for naming head files and
 * resolving paths.
 */
#include "imagecore/paths.hpp"

#include <vector>

namespace imagecore {

// Finds the last dot of the final component, taking both slash kinds as separators; a dot preceded
// only by dots, as in ".bin", is no extension. For example, "a/b.c.bin" gives the position of
// ".bin".
std::size_t extension_pos(const std::string& path) {
  std::size_t sep = path.find_last_of("/\\");
  std::size_t start = (sep == std::string::npos) ? 0 : sep + 1;
  std::size_t dot = path.rfind('.');
  if (dot == std::string::npos || dot < start) return std::string::npos;
  for (std::size_t i = start; i < dot; ++i)
    if (path[i] != '.') return dot;
  return std::string::npos;
}

std::string replace_extension(const std::string& path, const std::string& suffix) {
  std::size_t e = extension_pos(path);
  return (e == std::string::npos ? path : path.substr(0, e)) + suffix;
}

// "img.bin" becomes "img_head.bin"; a name with no extension simply gets the suffix appended.
std::string head_file_name(const std::string& body_path) { return replace_extension(body_path, "_head.bin"); }

// Drops empty and "." components, and lets ".." remove the one before it; ".." is kept at the
// start of a relative path and dropped at the root. For example, "/a/./b/../c//" gives "/a/c",
// "../x/.." gives "..", and an empty result becomes ".".
std::string normalise_path(const std::string& path) {
  if (path.empty()) return ".";
  bool absolute = path[0] == '/';
  // POSIX keeps exactly two leading slashes; three or more collapse to one.
  int initial = absolute ? 1 : 0;
  if (absolute && path.size() > 1 && path[1] == '/' && (path.size() == 2 || path[2] != '/')) initial = 2;
  std::vector<std::string> parts;
  std::size_t i = 0;
  while (i <= path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    std::string comp = path.substr(i, j - i);
    if (comp.empty() || comp == ".") {
    } else if (comp == "..") {
      if ((!absolute && parts.empty()) || (!parts.empty() && parts.back() == ".."))
        parts.push_back(comp);
      else if (!parts.empty())
        parts.pop_back();
    } else {
      parts.push_back(comp);
    }
    i = j + 1;
  }
  std::string out(static_cast<std::size_t>(initial), '/');
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

std::string absolute_path(const std::string& path, const std::string& cwd) {
  if (!path.empty() && path[0] == '/') return normalise_path(path);
  return normalise_path(cwd + "/" + path);
}

// For example, "a/b/c" gives "a/b", "/x" gives "/", "a//b" gives "a", and a name with no slash
// gives an empty string.
std::string dir_name(const std::string& path) {
  std::size_t sep = path.rfind('/');
  if (sep == std::string::npos) return "";
  std::string head = path.substr(0, sep + 1);
  // strip trailing slashes unless the folder is the root
  std::size_t end = head.find_last_not_of('/');
  return end == std::string::npos ? head : head.substr(0, end + 1);
}

}  // namespace imagecore
