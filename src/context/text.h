#pragma once

#include <string>
#include <string_view>

namespace sarvik {

// Converts bytes to UTF-8 text: valid sequences pass through, and each maximal invalid
// subsequence becomes U+FFFD (the substitution the Unicode standard recommends).
std::string utf8_lossy(std::string_view bytes);
// The same for a string of our own: valid text (the usual case) is returned as it is, uncopied.
std::string utf8_lossy(std::string&& bytes);

}  // namespace sarvik
