#pragma once
// INI text as the configuration and eFuse files hold it. Section and key names compare
// case-insensitively and the first match wins; blanks around names and values and one pair of
// enclosing double quotes are dropped; lines starting with ';' and lines without '=' are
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

 private:
  struct Entry {
    std::string section, key, value;  // section and key lower-cased
  };
  std::vector<Entry> entries_;
  std::vector<std::string> sections_;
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
