#pragma once
// Checks made on an image list before any port is opened: every file usable, every entry's
// bytes inside its file. Shared by the job, the service and the windows.
#include <string>

#include "zentor/package.hpp"
#include "zentor/regular_file.hpp"

namespace zentor {

// Why the package at path cannot be read at all (None when it can): missing, not a regular
// file, unreadable, or larger than a package may be.
FileProblem PackageFileProblem(const std::string& path);

// "Package <path> cannot be used: <reason>".
std::string PackageProblemLine(const std::string& path, FileProblem problem);

// Empty when every entry's byte range [offset, offset + length) lies inside its file and holds
// at least one byte; else one line naming the first entry that does not, its file and the
// shortfall (or that it is empty, longer than kMaxImageBytes, or why the file cannot be read). Each distinct file is opened
// and stat'ed once; no image is read.
std::string CheckImageRanges(const BinList& list);

}  // namespace zentor
