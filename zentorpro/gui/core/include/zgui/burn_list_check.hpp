#pragma once
// What every window checks before a port opens for a round: something to burn, and every
// entry's bytes inside its file (the check the job and the service make, with the job's line).
#include <string>

#include "zentor/package.hpp"
#include "zgui/iprompter.hpp"

namespace zgui {

constexpr const char* kSelectBurnFile = "Please select burn file.";

// "" when a round may start with rows; else kSelectBurnFile for an empty list, or the line of
// zentor::CheckImageRanges naming the first entry that lies past the end of its file.
std::string burnListRefusal(const zentor::BinList& rows);

// burnListRefusal said through the prompter (a warning for an image past the end of its
// file); true when the round is refused.
bool sayBurnListRefusal(IPrompter& prompter, const zentor::BinList& rows);

}  // namespace zgui
