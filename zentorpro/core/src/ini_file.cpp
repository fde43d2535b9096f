#include "zentor/ini_file.hpp"

#include <algorithm>

#include "zentor/case_trim.hpp"
#include "zentor/regular_file.hpp"

namespace zentor {

namespace {
std::string unquote(const std::string& s) {
  if (s.size() >= 2 && s.front() == '"' && s.back() == '"') return s.substr(1, s.size() - 2);
  return s;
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
    l.name = ToLower(Trim(t.substr(1, l.closed ? close - 1 : std::string::npos)));
  } else if (const size_t eq = t.find('='); eq != std::string::npos) {
    l.kind = Line::Kind::Key;
    l.name = ToLower(Trim(t.substr(0, eq)));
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
    if (!raw.empty() && raw.back() == '\r') raw.pop_back();
    ini.lines_.push_back(parseLine(std::move(raw)));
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
  std::string current;
  for (const Line& l : lines_) {
    if (l.kind == Line::Kind::Section) current = l.name;
    else if (l.kind == Line::Kind::Key && current == s && l.name == k) return l.value;
  }
  return std::nullopt;
}

bool IniFile::hasSection(const std::string& section) const {
  const std::string s = ToLower(section);
  return std::any_of(lines_.begin(), lines_.end(),
                     [&](const Line& l) { return l.kind == Line::Kind::Section && l.name == s; });
}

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

void IniFile::addSection(const std::string& section) {
  if (sectionEnd(ToLower(section)) < 0) lines_.push_back(parseLine("[" + section + "]"));
}

void IniFile::set(const std::string& section, const std::string& key, const std::string& value) {
  const std::string s = ToLower(section), k = ToLower(key);
  Line line = parseLine(key + "=" + value);
  bool in = false;
  for (Line& l : lines_) {
    if (l.kind == Line::Kind::Section) in = l.closed && l.name == s;
    else if (in && l.kind == Line::Kind::Key && l.name == k) {
      l = std::move(line);
      return;
    }
  }
  addSection(section);
  lines_.insert(lines_.begin() + sectionEnd(s), std::move(line));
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
