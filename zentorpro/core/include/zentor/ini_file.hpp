#pragma once
// INI text as the configuration, eFuse and COM layout files hold it. Section and key names
// compare case-insensitively and the first match wins; blanks around names and values and one
// pair of enclosing double quotes are dropped; lines starting with ';' and lines without '=' are
// ignored. A missing key is told apart from an empty value.
#include <optional>
#include <string>
#include <vector>

namespace zentor {

class IniFile {
 public:
  IniFile() = default;
  static IniFile parse(const std::string& text);
  // The settings file at path (ReadWholeFile: a regular file of at most
  // kSettingsFileMaxBytes); none when it cannot be read.
  static std::optional<IniFile> read(const std::string& path);

  std::optional<std::string> get(const std::string& section, const std::string& key) const;
  bool hasSection(const std::string& section) const;

  // Editing keeps the text as read: every line stays byte for byte but those set, and text()
  // ends each line with CR LF. A header without its ']' is read as a section but never written
  // into.
  // Only what reads back as itself is written: a section or key name that is not empty, has no
  // blank at either end, no control character and does not start with ';' or '#' (a section
  // name without ']', a key without '=' and not starting with '['), and a value without line
  // ends, blanks at either end or a pair of enclosing double quotes. Anything else is refused
  // (false) and the text stays as it was.
  // "[section]" at the end when no section of that name is there.
  bool addSection(const std::string& section);
  // "key=value" in place of the first line of the key in a section of that name; a missing key
  // goes after the last non-blank line of the last such section, a missing section is added at
  // the end.
  bool set(const std::string& section, const std::string& key, const std::string& value);
  std::string text() const;

 private:
  struct Line {
    enum class Kind { Blank, Comment, Section, Key, Other };
    std::string raw;  // without its line end
    Kind kind = Kind::Blank;
    std::string name;   // section or key, lower-cased
    std::string value;  // a key's value
    bool closed = false;  // a section header with its ']'
  };
  static Line parseLine(std::string raw);
  // Index after the last non-blank line of the last closed section named `lowered`; -1 when none.
  long sectionEnd(const std::string& lowered) const;
  std::vector<Line> lines_;
};

// Builds INI text with CR LF line ends, sections and keys in the order written.
class IniWriter {
 public:
  void section(const std::string& name);
  void put(const std::string& key, const std::string& value);
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

}  // namespace zentor
