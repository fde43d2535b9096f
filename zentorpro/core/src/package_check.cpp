/*
 * Checks a package of images before use. PackageFileProblem tests whether a file opens as a
 * regular file and stays within kPackageMaxFileSize. CheckImageRanges tests whether every entry of
 * a BinList names a readable file, has a usable length and holds a byte range inside that file.
 * Each problem comes back as one line of text, and an empty string means nothing is wrong.
 */
#include "zentor/package_check.hpp"

#include <map>

#include "zentor/number_text.hpp"
#include "zentor/display_text.hpp"

namespace zentor {

FileProblem PackageFileProblem(const std::string& path) {
  uint64_t size = 0;
  const FileProblem p = ProbeRegularFile(path, &size);
  if (p != FileProblem::None) return p;
  // A file that opens but exceeds kPackageMaxFileSize is refused as TooLarge; a failed probe is
  // reported first.
  if (size > kPackageMaxFileSize) return FileProblem::TooLarge;
  return FileProblem::None;
}

std::string PackageProblemLine(const std::string& path, FileProblem problem) {
  return "Package \"" + OneLineText(path) + "\" cannot be used: " + FileProblemText(problem);
}

std::string CheckImageRanges(const BinList& list) {
  struct FileFacts {
    FileProblem problem;
    uint64_t size;
  };
  // Keyed by path, so a file shared by several entries is opened and measured only once.
  std::map<std::string, FileFacts> files;
  for (size_t i = 0; i < list.size(); ++i) {
    const BinInfo& b = list[i];
    auto it = files.find(b.path);
    if (it == files.end()) {
      FileFacts f{FileProblem::None, 0};
      f.problem = ProbeRegularFile(b.path, &f.size);
      it = files.emplace(b.path, f).first;
    }
    // One line whatever the package's names and the paths hold.
    const std::string name = OneLineText(b.displayName());
    // Entries are numbered from 1, and the quoted name is left out when it is empty, e.g. Image 2
    // of "a.bin".
    const std::string entry = "Image " + std::to_string(i + 1) + (name.empty() ? "" : " \"" + name + "\"") +
                              " of \"" + OneLineText(b.path) + "\"";
    if (it->second.problem != FileProblem::None)
      return entry + " cannot be read: " + FileProblemText(it->second.problem);
    // An entry of no bytes cannot be sent: the board would wait for a transfer that never
    // starts.
    if (b.fileSizeValue() == 0) return entry + " has a length of 0: nothing to burn";
    // The length text itself is checked, before its value is used in the end sum below.
    if (UIntTextOverflows(b.fileSize))
      return entry + " is too large to send: a length of " + OneLineText(b.fileSize) + " bytes, more than the " +
             std::to_string(kMaxImageBytes) + " one image can hold";
    const uint64_t start = b.FileIndexValue();
    // For example, start 4096 and length 3000 give end 7096; against a 5000-byte file that is 2096
    // bytes short.
    const uint64_t end = start + b.fileSizeValue();
    const uint64_t size = it->second.size;
    if (end > size)
      return entry + " lies past the end of the file: bytes " + std::to_string(start) + " to " +
             std::to_string(end) + " of a " + std::to_string(size) + "-byte file, " +
             std::to_string(end - size) + " bytes short";
  }
  // Checking stops at the first entry that fails, so empty means every entry passed.
  return {};
}

}  // namespace zentor
