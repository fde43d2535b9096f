#pragma once
// Names as the windows and logs show them.
#include <string>
#include <string_view>

namespace zentor {

// Raw name bytes for display: returned as they are when valid UTF-8, else decoded from GBK
// (packages made on code-page-936 machines); undecodable bytes become U+FFFD.
std::string DisplayText(std::string_view raw);

}  // namespace zentor
