/*
 * Turns a head-file check result into an error code and a message line. None and NotOpened both
 * give an empty line, so NotOpened is reported by its code alone.
 */
#include "imagecore/head_file.hpp"

#include "imagecore/head.hpp"

namespace imagecore {

const char* head_file_code(HeadFileCause cause) {
  switch (cause) {
    case HeadFileCause::None: return nullptr;
    case HeadFileCause::TooLarge: return "FileCheckErr";
    case HeadFileCause::NotOpened:
    case HeadFileCause::Unreadable: break;
  }
  return "FileNotExistErr";
}

// step and shown are inserted verbatim; the bound quoted in the TooLarge line comes from
// kMaxHeadFileBytes.
std::string head_file_line(const HeadFileVerdict& v, const std::string& step, const std::string& shown) {
  const std::string head = step + " failed, head path: " + shown;
  switch (v.cause) {
    case HeadFileCause::None:
    case HeadFileCause::NotOpened: return {};
    case HeadFileCause::Unreadable: return head + " cannot be read: " + v.error_text;
    case HeadFileCause::TooLarge: break;
  }
  return head + " is larger than the " + std::to_string(kMaxHeadFileBytes) + " bytes a head file may hold";
}

}  // namespace imagecore
