#pragma once
// Names as the windows and logs show them.
#include <string>
#include <string_view>

namespace zentor {

// Raw name bytes for display: returned as they are when valid UTF-8, else decoded from GBK
// (packages made on code-page-936 machines); undecodable bytes become U+FFFD.
std::string DisplayText(std::string_view raw);

// Text for a message that must stay one line (a stderr line, a log line, a box's line): control
// characters (below 0x20, and 0x7F) written as "\xHH", everything else as it is. Names and paths
// come from packages and peers, and a line end inside them would split the message.
std::string OneLineText(std::string_view text);

}  // namespace zentor
