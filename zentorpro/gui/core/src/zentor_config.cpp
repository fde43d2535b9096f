/*
 * Turns the window's settings into INI text and reads such text back. configText writes
 * com_config, then file_config only when there are rows, then dlg_config. readConfig gathers every
 * key into optionals and sets complete to false when any expected key is missing or empty.
 * uartOver then lays the port keys that were found over a caller's settings, so absent keys keep
 * the caller's values.
 */
#include "zgui/zentor_config.hpp"

#include "zentor/number_text.hpp"
#include "zentor/zentor_home.hpp"

namespace zgui {

std::string configFilePath() { return zentor::ZentorHome() + "/zentor_config.ini"; }
std::string loaderFilePath() { return zentor::ZentorHome() + "/Loader/zentor_loader.bin"; }

std::string configText(const ConfigValues& v) {
  zentor::IniWriter w;
  w.section("com_config");
  w.put("BAUD", std::to_string(static_cast<int32_t>(v.uart.baud)));
  w.put("DATABIT", std::to_string(v.uart.dataBits));
  w.put("STOPBIT", std::to_string(v.uart.stopBits));
  // Written as a character code through unsigned char, so 'N' becomes 78 and a high byte stays
  // positive.
  w.put("PARITY", std::to_string(static_cast<int>(static_cast<unsigned char>(v.uart.parity))));
  w.put("FLOWCTRL", std::to_string(v.uart.flowControl));
  if (!v.rows.empty()) {
    w.section("file_config");
    for (size_t i = 0; i < v.rows.size(); ++i) {
      const zentor::BinInfo& r = v.rows[i];
      // Row keys count from 1: rows[0] writes FILE_PATH1, rows[1] FILE_PATH2.
      const std::string u = std::to_string(i + 1);
      w.put("FILE_PATH" + u, r.path);
      w.put("FILE_NAME" + u, r.name);
      w.put("FILE_INDEX" + u, r.fileIndex);
      w.put("FILE_SIZE" + u, r.fileSize);
      w.put("BURNADDR" + u, r.burnAddr);
      w.put("BURNSIZE" + u, r.burnSize);
      w.put("FILE_TYPE" + u, std::to_string(r.type));
    }
  }
  w.section("dlg_config");
  w.put("DLG_BURN_NUM", v.cellCount);
  w.put("DLG_ONE_LINE_NUM", v.cellsPerRow);
  w.put("MULTIPLE_BURN", std::to_string(v.multipleBurn));
  w.put("ERASE_ALL", std::to_string(zentor::ToInt(v.eraseMode)));
  // These two timeouts are written as fixed text; ConfigValues carries no value for them.
  w.put("CONFIRM_CONNECT_SLEEP_TIMEOUT", "100");
  w.put("CONFIRM_CONNECT_WAIT_TIMEOUT", "200");
  return w.text();
}

namespace {

// A value that is present and not empty.
std::optional<std::string> nonEmpty(const zentor::IniFile& ini, const char* section, const std::string& key) {
  auto v = ini.get(section, key);
  // A key present with an empty value counts as absent, so "BAUD=" reads like a missing BAUD.
  if (v && v->empty()) return std::nullopt;
  return v;
}

std::optional<uint32_t> number(const zentor::IniFile& ini, const char* section, const char* key) {
  auto v = nonEmpty(ini, section, key);
  if (!v) return std::nullopt;
  return zentor::StrToUInt(*v);
}

}  // namespace

zentor::PortSettings ConfigRead::uartOver(const zentor::PortSettings& base) const {
  zentor::PortSettings s = base;
  if (baud) s.baud = *baud;
  // Only the low byte is kept, so a stored 264 gives 8 data bits; stopBits below is taken
  // unmasked.
  if (dataBits) s.dataBits = static_cast<int>(*dataBits & 0xFF);
  if (stopBits) s.stopBits = static_cast<int>(*stopBits);
  if (parityCode) s.parity = static_cast<char>(*parityCode & 0xFF);
  if (flowControl) s.flowControl = static_cast<int>(*flowControl & 0xFF);
  return s;
}

ConfigRead readConfig(const zentor::IniFile& ini) {
  ConfigRead r;
  bool complete = true;
  // Generic, so one lambda checks optionals of numbers, strings and erase modes alike.
  auto track = [&](const auto& opt) {
    if (!opt) complete = false;
  };
  r.baud = number(ini, "com_config", "BAUD");
  r.dataBits = number(ini, "com_config", "DATABIT");
  r.stopBits = number(ini, "com_config", "STOPBIT");
  r.parityCode = number(ini, "com_config", "PARITY");
  r.flowControl = number(ini, "com_config", "FLOWCTRL");
  track(r.baud), track(r.dataBits), track(r.stopBits), track(r.parityCode), track(r.flowControl);

  r.cellCount = nonEmpty(ini, "dlg_config", "DLG_BURN_NUM");
  r.cellsPerRow = nonEmpty(ini, "dlg_config", "DLG_ONE_LINE_NUM");
  track(r.cellCount), track(r.cellsPerRow);

  // Scans indices 1 to 1000 whatever the gaps, so rows 1 and 3 give two rows. An index without a
  // FILE_PATH is skipped without marking the read incomplete, and rows above 1000 are never read.
  for (int u = 1; u <= 1000; ++u) {
    const std::string n = std::to_string(u);
    auto path = nonEmpty(ini, "file_config", "FILE_PATH" + n);
    if (!path) continue;
    zentor::BinInfo row;  // keys that are missing keep the record's defaults
    row.path = *path;
    // An image name may be empty (plain images), but the key must be there.
    if (auto name = ini.get("file_config", "FILE_NAME" + n)) row.name = *name;
    else complete = false;
    struct Field {
      const char* key;
      std::string* target;
    } fields[] = {{"FILE_INDEX", &row.fileIndex}, {"FILE_SIZE", &row.fileSize},
                  {"BURNADDR", &row.burnAddr}, {"BURNSIZE", &row.burnSize}};
    for (const Field& f : fields) {
      // f.key + n is a std::string, so "FILE_INDEX" with n "2" looks up FILE_INDEX2.
      if (auto v = nonEmpty(ini, "file_config", f.key + n)) *f.target = *v;
      else complete = false;
    }
    // Parsed as unsigned and cast to int32_t; a missing type leaves the record's default.
    if (auto t = nonEmpty(ini, "file_config", "FILE_TYPE" + n))
      row.type = static_cast<int32_t>(zentor::StrToUInt(*t));
    else complete = false;
    r.rows.push_back(std::move(row));
  }

  r.confirmSleep = number(ini, "dlg_config", "CONFIRM_CONNECT_SLEEP_TIMEOUT");
  r.confirmWait = number(ini, "dlg_config", "CONFIRM_CONNECT_WAIT_TIMEOUT");
  track(r.confirmSleep), track(r.confirmWait);
  // Values above kNoErase's number leave eraseMode empty, so the track below counts them as
  // missing; ERASE_ALL=7 reads as absent.
  if (auto e = number(ini, "dlg_config", "ERASE_ALL");
      e && *e <= static_cast<uint32_t>(zentor::ToInt(zentor::EraseMode::kNoErase)))
    r.eraseMode = zentor::EraseModeOf(static_cast<int>(*e));
  track(r.eraseMode);
  r.multipleBurn = number(ini, "dlg_config", "MULTIPLE_BURN");
  track(r.multipleBurn);
  // A row that was read still counts toward rows even when its keys made the read incomplete.
  r.complete = complete;
  return r;
}

}  // namespace zgui
