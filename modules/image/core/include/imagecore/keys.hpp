#pragma once
// The key files a head's signing reads: which files of which key, in which order, and why one is
// refused before the key package reads it, with the error line the host's log gets and the name of
// the result code. Nothing here reads a key.
//
// Paths are file-system bytes. A path that is not configured (None) or that no file can have (a
// NUL in it) is nullopt and counts as a missing file.
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace imagecore {

// The key a head is signed with: the system image's, or the boot loader's.
enum class SigningKey { System, BootLoader };
// One file of a key: the union file holding both halves, or a file of the pair.
enum class KeyFile { Union, Public, Private };

// The setting that names the file: keyfile, pubkeyfile, privkeyfile, and the same with "bl" for
// the boot loader's key.
const char* key_file_setting(SigningKey key, KeyFile file);
// The name the key package loads the key under.
const char* key_package_name(SigningKey key);
// The file the key package loads the private half from, and the one it reads the public half from.
KeyFile private_key_file(bool use_union);
KeyFile public_key_file(bool use_union);
// The files a key test looks at, in order: the union file, else the public then the private file.
std::vector<KeyFile> tested_key_files(bool use_union);

using KeyPath = std::optional<std::string>;
// The configured path of a file, asked for only when it is needed: a walk that stops early never
// looks at the files after it.
using KeyPathLookup = std::function<KeyPath(SigningKey key, KeyFile file)>;

enum class KeyFileCause {
  None,
  NotRegular,   // a FIFO, a device, a socket: read as a key it could block for ever or never end
  TooLarge,     // larger than any key file: the key package would read it whole
  NoUsableKey,  // the key package could not use what it read (empty, cut short, garbage)
};

struct KeyFileVerdict {
  KeyFileCause cause = KeyFileCause::None;
  const char* kind = nullptr;  // NotRegular: what the path names ("a FIFO", ...)
  std::string error_type;      // NoUsableKey: the key package's error, its type and its text
  std::string error_text;
  bool present = false;        // the file exists and is a regular file
};

// The checks made before the key package gets the file (its kind, then its size); nothing is
// read. A refused file refuses the head: built unsigned instead, it would pass for a good burn.
// A missing file or a folder is not refused: it means an unsigned head.
KeyFileVerdict check_key_file(const KeyPath& path);

// Whether all the files a key test looks at are present: the head is then signed with the key.
// Stops at the first file that is not.
bool key_present(SigningKey key, bool use_union, const KeyPathLookup& path);

struct RefusedKeyFile {
  SigningKey key;
  KeyFile file;
  KeyFileVerdict verdict;
};
// The first file a signing with `key` would read that is refused, in the order of a key test; a
// missing file ends the walk (the head is unsigned and nothing after it is read). A boot-loader
// head also carries the system key's public half, checked last.
std::optional<RefusedKeyFile> first_refused_key_file(SigningKey key, bool use_union, const KeyPathLookup& path);

// The result code's name for a cause; nullptr for None.
const char* key_file_code(KeyFileCause cause);
// The error line of a refused file; `shown` is the path as the host prints it. Empty for None.
std::string key_file_line(const KeyFileVerdict& verdict, const std::string& shown);

}  // namespace imagecore
