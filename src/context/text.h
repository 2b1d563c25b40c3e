#pragma once

#include <string>
#include <string_view>

namespace sarvik {

// Converts bytes to UTF-8 text: valid sequences pass through, and each maximal invalid
// subsequence becomes U+FFFD (the substitution the Unicode standard recommends).
std::string utf8_lossy(std::string_view bytes);

}  // namespace sarvik
