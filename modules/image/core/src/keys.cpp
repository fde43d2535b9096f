/*
 * Decides which key files a signing step reads, in what order, and whether any of them is refused.
 * tested_key_files fixes the order (the union file alone, or public then private), and both
 * key_present and first_refused_key_file walk it through a caller-supplied lookup and stop early.
 * A refusal carries a cause, which maps to an error code and a message line.
 */
#include "imagecore/keys.hpp"

#include "imagecore/files.hpp"
#include "mcore/files.hpp"
#include "zcommon/regular_file.hpp"

namespace imagecore {

namespace {
bool usable(const KeyPath& path) { return path && is_usable_file(*path); }
}  // namespace

const char* key_file_setting(SigningKey key, KeyFile file) {
  const bool bl = key == SigningKey::BootLoader;
  switch (file) {
    case KeyFile::Union: return bl ? "keyfilebl" : "keyfile";
    case KeyFile::Public: return bl ? "pubkeyfilebl" : "pubkeyfile";
    case KeyFile::Private: break;
  }
  return bl ? "privkeyfilebl" : "privkeyfile";
}

const char* key_package_name(SigningKey key) { return key == SigningKey::System ? "appkey" : "blkey"; }

KeyFile private_key_file(bool use_union) { return use_union ? KeyFile::Union : KeyFile::Private; }
KeyFile public_key_file(bool use_union) { return use_union ? KeyFile::Union : KeyFile::Public; }

std::vector<KeyFile> tested_key_files(bool use_union) {
  if (use_union) return {KeyFile::Union};
  return {KeyFile::Public, KeyFile::Private};
}

// An unset path gives the default verdict. A FIFO, device or socket is refused as NotRegular. A
// regular file, reached through links, is present, and is refused as TooLarge above
// kMaxKeyFileBytes. A missing path or a folder is simply not present.
KeyFileVerdict check_key_file(const KeyPath& path) {
  KeyFileVerdict v;
  if (!path) return v;
  if (const char* kind = special_file_kind(*path)) {
    v.cause = KeyFileCause::NotRegular;
    v.kind = kind;
    return v;
  }
  std::uint64_t size = 0;
  v.present = zcommon::stat_regular_file(*path, &size) == zcommon::FileRefusal::None;
  if (v.present && size > mcore::kMaxKeyFileBytes) v.cause = KeyFileCause::TooLarge;
  return v;
}

// True only if every tested file is set and is a regular file; the size bound is not checked here,
// and the walk stops at the first failure.
bool key_present(SigningKey key, bool use_union, const KeyPathLookup& path) {
  for (KeyFile f : tested_key_files(use_union)) {
    if (!usable(path(key, f))) return false;
  }
  return true;
}

// A missing file ends the walk with no refusal, so later files are not looked up. For the boot
// loader key, the system public file (the union file in union mode) is checked as well, but its
// absence is not a refusal.
std::optional<RefusedKeyFile> first_refused_key_file(SigningKey key, bool use_union, const KeyPathLookup& path) {
  for (KeyFile f : tested_key_files(use_union)) {
    KeyFileVerdict v = check_key_file(path(key, f));
    if (v.cause != KeyFileCause::None) return RefusedKeyFile{key, f, v};
    if (!v.present) return std::nullopt;  // not signed: the files after it are not read
  }
  if (key != SigningKey::BootLoader) return std::nullopt;
  const KeyFile pub = public_key_file(use_union);
  KeyFileVerdict v = check_key_file(path(SigningKey::System, pub));
  if (v.cause != KeyFileCause::None) return RefusedKeyFile{SigningKey::System, pub, v};
  return std::nullopt;
}

const char* key_file_code(KeyFileCause cause) {
  switch (cause) {
    case KeyFileCause::None: return nullptr;
    case KeyFileCause::NotRegular: return "FileNotExistErr";
    case KeyFileCause::TooLarge:
    case KeyFileCause::NoUsableKey: break;
  }
  return "FileCheckErr";
}

std::string key_file_line(const KeyFileVerdict& v, const std::string& shown) {
  const std::string head = "genimghd failed, key path: " + shown;
  switch (v.cause) {
    case KeyFileCause::None: return {};
    case KeyFileCause::NotRegular: return head + " is " + v.kind + ", not a regular file";
    case KeyFileCause::TooLarge:
      return head + " is larger than the " + std::to_string(mcore::kMaxKeyFileBytes) + " bytes a key file may hold";
    case KeyFileCause::NoUsableKey: break;
  }
  return head + " holds no usable key (" + v.error_type + ": " + v.error_text + ")";
}

}  // namespace imagecore
