#pragma once
// Port lists of the eight-port panel and the multiple-burn window, and the COM layout file
// that records which port each row or cell uses (section com_disposition, keys COM_INDEX1..).
#include <cstdint>
#include <string>
#include <vector>

#include "zgui/port_list.hpp"

namespace zgui {

struct ComLayout {
  std::vector<uint32_t> entries;  // values in key order, missing and empty keys skipped
  bool anyRead = false;           // some key had a non-empty value
};

constexpr const char* kComLayoutSection = "com_disposition";

// $ZENTOR_HOME/com_config.ini
std::string comConfigFilePath();

ComLayout readComLayout(const std::string& path);
// Entry k selects "COM<entry>" in list k, for k below both sizes; later lists are untouched.
void applyComLayout(const ComLayout& layout, const std::vector<PortList*>& lists);
// Writes COM_INDEX1.. with the port numbers, keeping the file's other keys and sections; the
// file is replaced whole. false when it cannot be written (error, when given, gets the errno).
bool writeComLayout(const std::string& path, const std::vector<int>& ports, int* error = nullptr);

}  // namespace zgui
