// Settings-file reader and writer on arbitrary text and arbitrary names. The input is NUL-separated
// fields: the file's text, then (section, key, value) triples that are set one after another.
// Text read and written again means the same; a set either leaves the text alone or changes only
// its own lines and reads back; names of plain letters and digits are always written.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "zentor/case_trim.hpp"
#include "zentor/ini_file.hpp"

using zentor::IniFile;

namespace {

std::vector<std::string> Fields(const uint8_t* data, size_t size) {
  std::vector<std::string> out(1);
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0) out.emplace_back();
    else out.back().push_back(static_cast<char>(data[i]));
  }
  return out;
}

// text() ends every line with CR LF and a line holds no LF: the lines as the file keeps them.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t end = text.find("\r\n", pos);
    if (end == std::string::npos) __builtin_trap();  // every line ends with CR LF
    out.push_back(text.substr(pos, end - pos));
    pos = end + 2;
  }
  return out;
}

// A header "[name" without its ']' is read as a section but never written into, so a key set in
// that name reads back only when no such header precedes it.
bool HasOpenHeader(const std::vector<std::string>& lines, const std::string& section) {
  const std::string want = zentor::ToLower(section);
  for (const std::string& raw : lines) {
    const std::string t = zentor::Trim(raw);
    if (!t.empty() && t[0] == '[' && t.find(']') == std::string::npos &&
        zentor::ToLower(zentor::Trim(t.substr(1))) == want)
      return true;
  }
  return false;
}

bool Plain(const std::string& s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}

struct Triple {
  std::string section, key, value;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<std::string> f = Fields(data, size);
  std::vector<Triple> sets;
  for (size_t i = 1; i + 2 < f.size() && sets.size() < 8; i += 3) sets.push_back({f[i], f[i + 1], f[i + 2]});

  IniFile ini = IniFile::parse(f[0]);
  // Read, written, read again: the same text and the same answers.
  const std::string written = ini.text();
  const IniFile again = IniFile::parse(written);
  if (again.text() != written) __builtin_trap();
  for (const Triple& t : sets) {
    if (ini.get(t.section, t.key) != again.get(t.section, t.key)) __builtin_trap();
    if (ini.hasSection(t.section) != again.hasSection(t.section)) __builtin_trap();
  }

  for (const Triple& t : sets) {
    const std::vector<std::string> before = Lines(ini.text());
    std::vector<std::optional<std::string>> others;
    for (const Triple& o : sets) others.push_back(ini.get(o.section, o.key));

    const bool ok = ini.set(t.section, t.key, t.value);
    const std::vector<std::string> after = Lines(ini.text());
    if (!ok) {
      if (after != before) __builtin_trap();
      if (Plain(t.section) && Plain(t.key) && (t.value.empty() || Plain(t.value))) __builtin_trap();
      continue;
    }
    // Only the key's own line changed, or one line went in, or a new section with its key.
    if (after.size() < before.size() || after.size() > before.size() + 2) __builtin_trap();
    size_t head = 0;
    while (head < before.size() && before[head] == after[head]) ++head;
    size_t tail = 0;
    while (tail < before.size() - head && before[before.size() - 1 - tail] == after[after.size() - 1 - tail]) ++tail;
    if (before.size() - head - tail > 1) __builtin_trap();
    if (after.size() - head - tail > 2) __builtin_trap();

    const IniFile reread = IniFile::parse(ini.text());
    if (reread.get(t.section, t.key) != ini.get(t.section, t.key)) __builtin_trap();
    if (!ini.hasSection(t.section)) __builtin_trap();
    if (!HasOpenHeader(before, t.section) && ini.get(t.section, t.key) != t.value) __builtin_trap();
    // Every other key reads as before.
    const std::string s = zentor::ToLower(t.section), k = zentor::ToLower(t.key);
    for (size_t i = 0; i < sets.size(); ++i) {
      const Triple& o = sets[i];
      if (zentor::ToLower(o.section) == s && zentor::ToLower(o.key) == k) continue;
      if (ini.get(o.section, o.key) != others[i]) __builtin_trap();
    }
  }
  return 0;
}
