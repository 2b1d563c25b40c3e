// UTS #46 ToASCII of internationalised domain names through ICU, as browsers do it.
//
// ICU runs the whole of UTS #46 processing with the URL Standard's flags: nontransitional
// processing, CheckBidi and CheckJoiners on, STD3 rules off. ICU always checks hyphens and DNS
// lengths as well; the URL Standard turns both checks off (CheckHyphens and VerifyDnsLength false),
// so the errors that only those checks raise are ignored and the result is used as it stands.
#include <unicode/uidna.h>
#include <unicode/utypes.h>

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "context/url/url_internal.h"

namespace sarvik::url::detail {
namespace {

constexpr std::uint32_t kOptions =
    UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ;

// Errors of the hyphen and length checks, which the URL Standard does not make.
constexpr std::uint32_t kIgnoredErrors =
    UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG |
    UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;

// One processor for the process: ICU's UTS #46 object is immutable and safe to share between
// threads. It is never closed, so that no thread still parsing a URL while the process exits
// can meet a closed one. nullptr when ICU cannot load its data, which fails every non-ASCII
// domain.
const UIDNA* processor() {
  static const UIDNA* const idna = [] {
    UErrorCode status = U_ZERO_ERROR;
    UIDNA* p = uidna_openUTS46(kOptions, &status);
    return U_SUCCESS(status) ? p : nullptr;
  }();
  return idna;
}

// Runs one of ICU's UTF-8 conversions, convert(dest, capacity, info, status), into dest, which is
// resized to the result. A result longer than the first guess is measured by the first call and
// made by the second. false on an ICU failure.
template <class Convert>
bool convert_utf8(std::size_t guess, std::string& dest, std::uint32_t& errors, Convert convert) {
  dest.resize(guess);
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    std::int32_t n = convert(dest.data(), static_cast<std::int32_t>(dest.size()), &info, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR && attempt == 0) {
      dest.resize(static_cast<std::size_t>(n));
      continue;
    }
    // U_STRING_NOT_TERMINATED_WARNING: the result fills dest exactly, which is what we want.
    if (U_FAILURE(status)) return false;
    dest.resize(static_cast<std::size_t>(n));
    errors = info.errors;
    return true;
  }
  return false;
}

// Whether an A-label of the result decodes to a label that begins with "xn--", which UTS #46
// refuses when hyphens are not checked; ICU 72 predates that rule. The Punycode of such a label
// begins with "xn--" too, since it keeps the basic code points first and in order, so only labels
// that begin with "xn--xn--" are decoded.
bool has_decoded_ace_prefix(const UIDNA* idna, std::string_view ascii) {
  for (;;) {
    std::size_t dot = ascii.find('.');
    std::string_view label = ascii.substr(0, dot);
    if (label.starts_with("xn--xn--")) {
      std::string decoded;
      std::uint32_t errors = 0;
      bool ok =
          convert_utf8(label.size(), decoded, errors,
                       [&](char* dest, std::int32_t capacity, UIDNAInfo* info, UErrorCode* status) {
                         return uidna_labelToUnicodeUTF8(idna, label.data(),
                                                         static_cast<std::int32_t>(label.size()),
                                                         dest, capacity, info, status);
                       });
      if (!ok || decoded.starts_with("xn--")) return true;
    }
    if (dot == ascii.npos) return false;
    ascii.remove_prefix(dot + 1);
  }
}

}  // namespace

bool idna_to_ascii(std::string_view domain, std::string& out) {
  const UIDNA* idna = processor();
  // ICU takes lengths as int32_t, and the result may be longer than the input.
  if (idna == nullptr || domain.size() > std::numeric_limits<std::int32_t>::max() / 2) {
    return false;
  }
  // Most domains keep their length or grow a little through Punycode.
  std::string ascii;
  std::uint32_t errors = 0;
  bool ok = convert_utf8(
      domain.size() + 64, ascii, errors,
      [&](char* dest, std::int32_t capacity, UIDNAInfo* info, UErrorCode* status) {
        return uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<std::int32_t>(domain.size()),
                                      dest, capacity, info, status);
      });
  if (!ok || (errors & ~kIgnoredErrors) != 0) return false;
  if (has_decoded_ace_prefix(idna, ascii)) return false;
  out += ascii;
  return true;
}

}  // namespace sarvik::url::detail
