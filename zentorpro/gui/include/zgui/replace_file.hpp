#pragma once
// Files the windows write are replaced whole: a temporary file beside the target, then a
// rename. A crash never leaves a half-written file, a link at the target is replaced rather
// than written through, and copying a file onto itself keeps its content. Files the windows
// read are settings files of a few KB: only a regular file is read, never blocking, and only
// up to a bound, so a FIFO, a device, a folder or a huge file named by mistake is refused at
// once.
#include <cstdint>
#include <string>

#include "zentor/regular_file.hpp"

namespace zgui {

// The most a settings file the windows read (configuration, eFuse table, COM layout) may hold.
constexpr uint64_t kSettingsFileMaxBytes = uint64_t{1} << 20;

// Creates the target's folders as needed. false on any failure (the target is then untouched);
// error, when given, gets the errno of what failed.
bool replaceFile(const std::string& target, const std::string& bytes, int* error = nullptr);
// Copies source (read as readWholeFile reads it) onto target. false when the source cannot be
// read (sourceProblem set) or the target cannot be written (sourceProblem None, error set).
bool replaceFileFrom(const std::string& target, const std::string& source,
                     zentor::FileProblem* sourceProblem = nullptr, int* error = nullptr);

// The content of the regular file at path when it holds at most maxBytes; false otherwise, with
// problem (when given) saying why. The open never blocks (zentor::OpenRegularFile).
bool readWholeFile(const std::string& path, std::string& out, uint64_t maxBytes = kSettingsFileMaxBytes,
                   zentor::FileProblem* problem = nullptr);

// "<what> <path> cannot be written: <reason>" for a failed write with errno error.
std::string writeFailureLine(const std::string& what, const std::string& path, int error);

}  // namespace zgui
