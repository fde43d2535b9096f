// The windows' settings files as values: the configuration (readConfig), the eFuse table
// (readEfuseTable) and the COM layout (readComLayout, writeComLayout). The input is the file's
// text, written as a real file and read the way the windows read it. A configuration the window
// writes back from what it read reads as the same values; a layout written reads back.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_scratch.hpp"
#include "zentor/case_trim.hpp"
#include "zentor/ini_file.hpp"
#include "zgui/com_layout.hpp"
#include "zgui/efuse_table.hpp"
#include "zgui/zentor_config.hpp"

namespace {

// A value the writer's "KEY=value" line gives back as itself.
bool Writable(const std::string& v) {
  if (v.find_first_of("\r\n") != std::string::npos || zentor::Trim(v) != v) return false;
  return !(v.size() >= 2 && v.front() == '"' && v.back() == '"');
}

bool RowsWritable(const zentor::BinList& rows) {
  for (const zentor::BinInfo& r : rows)
    for (const std::string* s : {&r.path, &r.name, &r.fileIndex, &r.fileSize, &r.burnAddr, &r.burnSize})
      if (!Writable(*s)) return false;
  return true;
}

// A header "[name" without its ']' is read as a section but never written into.
bool HasOpenHeader(const std::string& text, const std::string& section) {
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    const std::string t = zentor::Trim(text.substr(pos, end - pos));
    if (!t.empty() && t[0] == '[' && t.find(']') == std::string::npos &&
        zentor::ToLower(zentor::Trim(t.substr(1))) == section)
      return true;
    pos = end + 1;
  }
  return false;
}

void CheckConfig(const zentor::IniFile& ini) {
  const zgui::ConfigRead r = zgui::readConfig(ini);
  if (r.rows.size() > 1000) zfuzz::Fail();
  for (const zentor::BinInfo& row : r.rows)
    if (row.path.empty()) zfuzz::Fail();
  if (r.complete && (!r.baud || !r.cellCount || !r.cellsPerRow || !r.eraseMode || !r.multipleBurn))
    zfuzz::Fail();

  // The window's save of what it read, read again.
  const std::string cellCount = r.cellCount.value_or(""), perRow = r.cellsPerRow.value_or("");
  if (!RowsWritable(r.rows) || !Writable(cellCount) || !Writable(perRow)) return;
  zgui::ConfigValues v;
  v.uart = r.uartOver(zentor::PortSettings{});
  v.rows = r.rows;
  v.cellCount = cellCount;
  v.cellsPerRow = perRow;
  v.multipleBurn = static_cast<int>(r.multipleBurn.value_or(0));
  v.eraseMode = r.eraseMode.value_or(zentor::EraseMode::kNormal);
  const zgui::ConfigRead back = zgui::readConfig(zentor::IniFile::parse(zgui::configText(v)));
  if (back.rows != r.rows || back.uartOver(zentor::PortSettings{}) != v.uart) zfuzz::Fail();
  if (back.cellCount != r.cellCount || back.cellsPerRow != r.cellsPerRow) zfuzz::Fail();
  if (back.eraseMode != v.eraseMode || back.multipleBurn != static_cast<uint32_t>(v.multipleBurn)) zfuzz::Fail();
  if (back.complete != (r.cellCount && r.cellsPerRow)) zfuzz::Fail();
}

void CheckEfuse(const zentor::IniFile& ini) {
  const std::vector<zgui::EfuseField> fields = zgui::readEfuseTable(ini);
  if (fields.size() > 1000) zfuzz::Fail();
  for (const zgui::EfuseField& f : fields)
    if (f.name.empty()) zfuzz::Fail();
}

void CheckComLayout(const std::string& text, const std::string& path) {
  const zgui::ComLayout l = zgui::readComLayout(path);
  if (l.entries.size() > 1000 || l.anyRead != !l.entries.empty()) zfuzz::Fail();

  // The panel's ports written into the same file read back first, the file's other keys kept.
  std::vector<int> ports;
  for (size_t k = 0; k < std::min<size_t>(l.entries.size(), 8); ++k) ports.push_back(static_cast<int>(l.entries[k] % 256));
  ports.push_back(42);
  if (!zgui::writeComLayout(path, ports)) zfuzz::Fail();
  const zgui::ComLayout again = zgui::readComLayout(path);
  if (HasOpenHeader(text, zgui::kComLayoutSection)) return;
  if (again.entries.size() < ports.size()) zfuzz::Fail();
  for (size_t k = 0; k < ports.size(); ++k)
    if (again.entries[k] != static_cast<uint32_t>(ports[k])) zfuzz::Fail();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const zfuzz::Scratch& scratch = zfuzz::Scratch::get();
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::string path = scratch.write("settings.ini", data, size);

  // Read from the file as the windows read it: the same as the text.
  const std::optional<zentor::IniFile> file = zentor::IniFile::read(path);
  if (!file || file->text() != zentor::IniFile::parse(text).text()) zfuzz::Fail();

  CheckConfig(*file);
  CheckEfuse(*file);
  CheckComLayout(text, path);
  return 0;
}
