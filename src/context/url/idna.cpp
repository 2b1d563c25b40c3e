// UTS #46 ToASCII of internationalised domain names through libidn2.
//
// libidn2 applies two checks that the URL Standard turns off (CheckHyphens and VerifyDnsLength):
// it rejects labels with hyphens at the start, the end or in the third and fourth place, and
// labels or domains longer than DNS allows. When a domain fails for one of those reasons only, it
// is processed again label by label: ASCII labels that are not A-labels need no processing beyond
// lower case, and only the remaining labels go through libidn2 one at a time.
#include <idn2.h>

#include <string>
#include <string_view>

#include "context/url/url_internal.h"

namespace sarvik::url::detail {
namespace {

constexpr int kFlags = IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL;

// Runs libidn2 on text (no NUL inside) and appends the result; returns libidn2's code.
int lookup(std::string_view text, std::string& out) {
  std::string input(text);
  char* result = nullptr;
  int rc = idn2_lookup_u8(reinterpret_cast<const std::uint8_t*>(input.c_str()),
                          reinterpret_cast<std::uint8_t**>(&result), kFlags);
  if (rc == IDN2_OK) out += result;
  idn2_free(result);
  return rc;
}

bool is_relaxed_check(int rc) {
  return rc == IDN2_2HYPHEN || rc == IDN2_HYPHEN_STARTEND || rc == IDN2_TOO_BIG_LABEL ||
         rc == IDN2_TOO_BIG_DOMAIN;
}

bool is_plain_ascii_label(std::string_view label) {
  for (char c : label) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return !(label.size() >= 4 && (label[0] | 0x20) == 'x' && (label[1] | 0x20) == 'n' &&
           label[2] == '-' && label[3] == '-');
}

}  // namespace

bool idna_to_ascii(std::string_view domain, std::string& out) {
  const std::size_t mark = out.size();
  int rc = lookup(domain, out);
  if (rc == IDN2_OK) return true;
  if (!is_relaxed_check(rc)) return false;
  out.resize(mark);
  for (;;) {
    std::size_t dot = domain.find('.');
    std::string_view label = domain.substr(0, dot);
    if (is_plain_ascii_label(label)) {
      for (char c : label) out += ascii_lower(c);
    } else if (lookup(label, out) != IDN2_OK) {
      return false;
    }
    if (dot == domain.npos) return true;
    out += '.';
    domain.remove_prefix(dot + 1);
  }
}

}  // namespace sarvik::url::detail
