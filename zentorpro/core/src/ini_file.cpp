/*
 * Reads, edits and writes INI text line by line. Each Line keeps its raw text, so text() writes
 * back all lines unchanged except those set() replaced or added. Names compare in lower case, and
 * keys before any header belong to the section "". set refuses names and values that would not
 * read back as themselves. It replaces the key under a closed header of its section, or else
 * inserts it after that section's last non-blank line, appending the header first if none exists.
 */
#include "zentor/ini_file.hpp"

#include <algorithm>

#include "zentor/case_trim.hpp"
#include "zentor/regular_file.hpp"

namespace zentor {

namespace {
bool quoted(const std::string& s) { return s.size() >= 2 && s.front() == '"' && s.back() == '"'; }

std::string unquote(const std::string& s) { return quoted(s) ? s.substr(1, s.size() - 2) : s; }

// What Trim drops.
bool blank(char c) { return c == ' ' || (c >= 0x09 && c <= 0x0D); }

bool blankAtEnds(const std::string& s) { return !s.empty() && (blank(s.front()) || blank(s.back())); }

// A section or key name the reader gives back as itself, in a line of its own kind.
bool writableName(const std::string& name, char forbidden) {
  // Blanks at a name's ends would be dropped by Trim, a leading ';' would make a comment line, and
  // control characters could split or change the line.
  if (name.empty() || blankAtEnds(name) || name.front() == ';' || name.front() == '#') return false;
  return std::none_of(name.begin(), name.end(), [forbidden](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7F || c == forbidden;
  });
}

bool writableSection(const std::string& name) { return writableName(name, ']'); }

// A key starting with '[' would read back as a section header.
bool writableKey(const std::string& key) { return writableName(key, '=') && key.front() != '['; }

bool writableValue(const std::string& value) {
  // A quoted value would lose its quotes to unquote, and blanks at its ends to Trim.
  return value.find_first_of("\r\n") == std::string::npos && !blankAtEnds(value) && !quoted(value);
}
}  // namespace

IniFile::Line IniFile::parseLine(std::string raw) {
  Line l;
  const std::string t = Trim(raw);
  l.raw = std::move(raw);
  if (t.empty()) return l;
  if (t[0] == ';') {
    l.kind = Line::Kind::Comment;
  } else if (t[0] == '[') {
    const size_t close = t.find(']');
    l.kind = Line::Kind::Section;
    l.closed = close != std::string::npos;
    // An unclosed header takes the rest of the line as its name. sectionEnd and set never treat it
    // as open, but get does, so get still finds its keys.
    l.name = ToLower(Trim(t.substr(1, l.closed ? close - 1 : std::string::npos)));
  } else if (const size_t eq = t.find('='); eq != std::string::npos) {
    l.kind = Line::Kind::Key;
    l.name = ToLower(Trim(t.substr(0, eq)));
    // For example, ` Port = "COM 3" ` gives the name port and the value COM 3.
    l.value = unquote(Trim(t.substr(eq + 1)));
  } else {
    l.kind = Line::Kind::Other;
  }
  return l;
}

IniFile IniFile::parse(const std::string& text) {
  IniFile ini;
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t end = text.find('\n', pos);
    std::string raw = text.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    // The CR of a CRLF ending is dropped; text() writes CRLF for every line, so LF-only files come
    // back with CRLF.
    if (!raw.empty() && raw.back() == '\r') raw.pop_back();
    ini.lines_.push_back(parseLine(std::move(raw)));
    // Text ending in a newline adds no empty last line, because pos then reaches the end.
    if (end == std::string::npos) break;
    pos = end + 1;
  }
  return ini;
}

std::optional<IniFile> IniFile::read(const std::string& path) {
  std::string text;
  if (!ReadWholeFile(path, text)) return std::nullopt;
  return parse(text);
}

std::optional<std::string> IniFile::get(const std::string& section, const std::string& key) const {
  const std::string s = ToLower(section), k = ToLower(key);
  // The windows look up some thousands of numbered keys in one file: no copy per header.
  bool inSection = s.empty();  // keys before any header are in the section ""
  for (const Line& l : lines_) {
    if (l.kind == Line::Kind::Section) inSection = l.name == s;
    else if (l.kind == Line::Kind::Key && inSection && l.name == k) return l.value;
  }
  return std::nullopt;
}

bool IniFile::hasSection(const std::string& section) const {
  const std::string s = ToLower(section);
  return std::any_of(lines_.begin(), lines_.end(),
                     [&](const Line& l) { return l.kind == Line::Kind::Section && l.name == s; });
}

// Gives the index after the last non-blank line under any closed header with this name, counting
// repeated headers, or -1 if there is none. A lone header gives the index right after it.
long IniFile::sectionEnd(const std::string& lowered) const {
  long end = -1;
  bool in = false;
  for (size_t i = 0; i < lines_.size(); ++i) {
    const Line& l = lines_[i];
    if (l.kind == Line::Kind::Section) in = l.closed && l.name == lowered;
    if (in && l.kind != Line::Kind::Blank) end = static_cast<long>(i) + 1;
  }
  return end;
}

bool IniFile::addSection(const std::string& section) {
  if (!writableSection(section)) return false;
  // An existing closed header is reused, so adding a section twice changes nothing.
  if (sectionEnd(ToLower(section)) < 0) lines_.push_back(parseLine("[" + section + "]"));
  return true;
}

bool IniFile::set(const std::string& section, const std::string& key, const std::string& value) {
  if (!writableSection(section) || !writableKey(key) || !writableValue(value)) return false;
  const std::string s = ToLower(section), k = ToLower(key);
  Line line = parseLine(key + "=" + value);
  bool in = false;
  for (Line& l : lines_) {
    if (l.kind == Line::Kind::Section) in = l.closed && l.name == s;
    else if (in && l.kind == Line::Kind::Key && l.name == k) {
      l = std::move(line);
      return true;
    }
  }
  addSection(section);
  // A writable name reads back as itself, so its section is there now.
  lines_.insert(lines_.begin() + sectionEnd(s), std::move(line));
  return true;
}

std::string IniFile::text() const {
  std::string out;
  for (const Line& l : lines_) out += l.raw + "\r\n";
  return out;
}

void IniWriter::section(const std::string& name) { text_ += "[" + name + "]\r\n"; }
void IniWriter::put(const std::string& key, const std::string& value) {
  text_ += key + "=" + value + "\r\n";
}

}  // namespace zentor
