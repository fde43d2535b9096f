#include "zgui/burn_list_check.hpp"

#include "zentor/package_check.hpp"

namespace zgui {

std::string burnListRefusal(const zentor::BinList& rows) {
  // A round without an image would end on its closing entry alone, which reads as a good burn.
  if (rows.empty()) return kSelectBurnFile;
  return zentor::CheckImageRanges(rows);
}

bool sayBurnListRefusal(IPrompter& prompter, const zentor::BinList& rows) {
  const std::string why = burnListRefusal(rows);
  if (why.empty()) return false;
  prompter.info(why, kAppCaption, why == kSelectBurnFile ? Icon::None : Icon::Warning);
  return true;
}

}  // namespace zgui
