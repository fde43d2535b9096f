#pragma once
// The path-name rules: extensions, head-file names, absolute and normalised paths.
#include <string>

#include "imagecore/bytes.hpp"

namespace imagecore {

// Index where the extension of the last path component begins, or npos. Both '/' and '\'
// separate components; the last dot starts the extension only when a non-dot character comes
// before it within the component (so ".hidden" and "..x" have none).
std::size_t extension_pos(const std::string& path);
// path without its extension, plus suffix.
std::string replace_extension(const std::string& path, const std::string& suffix);
// The head-file name of a body path: "<path without extension>_head.bin".
std::string head_file_name(const std::string& body_path);

// POSIX absolute, normalised form of path (relative paths are taken from cwd), and the folder
// part of a path (everything before the last '/', "/" kept for the root).
std::string normalise_path(const std::string& path);
std::string absolute_path(const std::string& path, const std::string& cwd);
std::string dir_name(const std::string& path);

}  // namespace imagecore
