// The web-platform-tests URL data, case by case and field by field.
#include <gtest/gtest.h>
#include <unicode/uchar.h>
#include <unicode/uversion.h>

#include <cstdio>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "context/url/url.h"
#include "support/json.h"

namespace {

using sarvik::test::Json;
using sarvik::url::parse;
using sarvik::url::Url;

// Cases that cannot pass, by input, with the reason. Each one must still fail: a case that starts
// passing makes the test fail until it is taken off the list. The reasons are gaps in the Unicode
// data of the ICU that the list was made with (ICU 72, Unicode 15.0), which the test data is
// newer than; under another ICU a listed case may pass or fail.
struct KnownFailure {
  std::string_view input;
  std::string_view reason;
};

constexpr std::string_view kListedUnicodeVersion = "15.0";

constexpr std::string_view kCapitalSharpS =
    "Unicode 15.0 data maps U+1E9E to \"ss\"; since Unicode 15.1 it maps to U+00DF";
constexpr std::string_view kGeorgianCapital =
    "Unicode 15.0 data disallows the Georgian capitals U+10A0 to U+10C5; newer data maps them to "
    "U+2D00 to U+2D25";
constexpr std::string_view kNewlyMapped =
    "Unicode 15.0 data disallows the character; newer data maps it to a valid one";
constexpr std::string_view kNewlyIgnored =
    "Unicode 15.0 data disallows the invisible character; newer data ignores it";
constexpr std::string_view kUnassigned = "the character is unassigned in Unicode 15.0";
constexpr std::string_view kEmptyResult =
    "UTS #46 gives the empty string, which the URL Standard refuses as a domain; through a URL "
    "\"https:///x\" has the host \"x\"";

constexpr KnownFailure kToAsciiKnownFailures[] = {
    {"look\u180eout.net", kNewlyIgnored},  // U+180E
    {"look\u206bout.net", kNewlyIgnored},  // U+206B
    {"\u04c0.com", kNewlyMapped},          // U+04C0
    {"\U0002f868.com", kNewlyMapped},      // U+2F868
    {"\u2183.com", kNewlyMapped},          // U+2183
    {"\u1e9e.com", kCapitalSharpS},        // U+1E9E
    {"\u1e9e.foo.com", kCapitalSharpS},    // U+1E9E
};

constexpr KnownFailure kIdnaKnownFailures[] = {
    {"", kEmptyResult},
    {"FA\u1e9e.de", kCapitalSharpS},
    {"FA\u1e9e.DE", kCapitalSharpS},
    // U+2F868 U+2F874 U+2F91F U+2F95F U+2F9BF
    {"\uf951\U0002f868\U0002f874\U0002f91f\U0002f95f\U0002f9bf", kNewlyMapped},
    {"=\u0338\u1899>\u0338.\u1109\u1169\u11be-\u1874\u10a0", kGeorgianCapital},
    {"\u2260\u1899\u226f.\uc1a3-\u1874\u10a0", kGeorgianCapital},
    {"\U0001e925\U000e016e\uff0e\u1844\u10ae", kGeorgianCapital},
    {"\U0001e925\U000e016e.\u1844\u10ae", kGeorgianCapital},
    {"\U0001e903\U000e016e.\u1844\u10ae", kGeorgianCapital},
    {"\U0001e903.\u1844\u10ae", kGeorgianCapital},
    {"\U0001e903\U000e016e\uff0e\u1844\u10ae", kGeorgianCapital},
    {"\U0001e925.\u1844\u10ae", kGeorgianCapital},
    {"\u00df\uff61\U000102f3\u10ac\u0fb8", kGeorgianCapital},
    {"\u00df\u3002\U000102f3\u10ac\u0fb8", kGeorgianCapital},
    {"SS\u3002\U000102f3\u10ac\u0fb8", kGeorgianCapital},
    {"Ss\u3002\U000102f3\u10ac\u0fb8", kGeorgianCapital},
    {"SS.\U000102f3\u10ac\u0fb8", kGeorgianCapital},
    {"Ss.\U000102f3\u10ac\u0fb8", kGeorgianCapital},
    {"SS\uff61\U000102f3\u10ac\u0fb8", kGeorgianCapital},
    {"Ss\uff61\U000102f3\u10ac\u0fb8", kGeorgianCapital},
    {"\u10ba\U000102f8\U000e0104\u3002\U0001d7dd\ud7f6\u103a", kGeorgianCapital},
    {"\u10ba\U000102f8\U000e0104\u30025\ud7f6\u103a", kGeorgianCapital},
    {"\u10ba\U000102f8.5\ud7f6\u103a", kGeorgianCapital},
    {"\ua846\u3002\u2183\u0fb5\ub1ae-", kNewlyMapped},                   // U+2183
    {"\ua846\u3002\u2183\u0fb5\u1102\u116a\u11c1-", kNewlyMapped},       // U+2183
    {"\u2132\u17d2.=\u0338", kNewlyMapped},                              // U+2132
    {"\u2132\u17d2.\u2260", kNewlyMapped},                               // U+2132
    {"\ua9d0\u04c0\u1baa\u08f6\uff0e\ub235", kNewlyMapped},              // U+04C0
    {"\ua9d0\u04c0\u1baa\u08f6\uff0e\u1102\u116f\u11bc", kNewlyMapped},  // U+04C0
    {"\ua9d0\u04c0\u1baa\u08f6.\ub235", kNewlyMapped},                   // U+04C0
    {"\ua9d0\u04c0\u1baa\u08f6.\u1102\u116f\u11bc", kNewlyMapped},       // U+04C0
    {"\u3002\u3002\u10a3\u226f", kGeorgianCapital},
    {"\u3002\u3002\u10a3>\u0338", kGeorgianCapital},
    {"\u06b9\uff0e\u1873\u115f", kNewlyIgnored},  // U+115F
    {"\u06b9.\u1873\u115f", kNewlyIgnored},       // U+115F
    {"SS\uaaf6\u18a5.\u22b6\u10c1\u10b6", kGeorgianCapital},
    {"Ss\uaaf6\u18a5.\u22b6\u10c1\u2d16", kGeorgianCapital},
    {"\u10ba.\u03a3", kGeorgianCapital},
    {"\u10ba.\u03c2", kGeorgianCapital},
    {"\u10ba.\u03c3", kGeorgianCapital},
    {"\u10a1\u755d.<\u0338", kGeorgianCapital},
    {"\u10a1\u755d.\u226e", kGeorgianCapital},
    {"\U0001f57c\uff0e\uffa0", kNewlyIgnored},  // U+FFA0
    {"\U0001f57c.\u1160", kNewlyIgnored},       // U+1160
    {"\u03c2\u10c5\u3002\u075a", kGeorgianCapital},
    {"\u03a3\u10c5\u3002\u075a", kGeorgianCapital},
    {"\u03a3\u10c5.\u075a", kGeorgianCapital},
    {"\U00010a57.\u10a9\u10b5", kGeorgianCapital},
    {"\U00010a57.\u10a9\u2d15", kGeorgianCapital},
    {"\U0003293120.\u97f3.\ua8661.", kUnassigned},  // U+32931
    {"\u10b5\u3002\u06f0\u226e\u00df\u0745", kGeorgianCapital},
    {"\u10b5\u3002\u06f0<\u0338\u00df\u0745", kGeorgianCapital},
    {"\u10b5\u3002\u06f0\u226eSS\u0745", kGeorgianCapital},
    {"\u10b5\u3002\u06f0<\u0338SS\u0745", kGeorgianCapital},
    {"\u10b5\u3002\u06f0\u226eSs\u0745", kGeorgianCapital},
    {"\u10b5\u3002\u06f0<\u0338Ss\u0745", kGeorgianCapital},
    {"\u10b5.\u06f0<\u0338SS\u0745", kGeorgianCapital},
    {"\u10b5.\u06f0\u226eSS\u0745", kGeorgianCapital},
    {"\u10b5.\u06f0\u226eSs\u0745", kGeorgianCapital},
    {"\u10b5.\u06f0<\u0338Ss\u0745", kGeorgianCapital},
    {"\U00032b9a9\ua369\u17d3.ss", kUnassigned},  // U+32B9A
    {"\U00032b9a9\ua369\u17d3.SS", kUnassigned},  // U+32B9A
    {"\u10b6\u0366.", kGeorgianCapital},
    {"\u08bb.\u10a3\U0001e012", kGeorgianCapital},
    {"\u650c\uabed.\u1896-\u10b8", kGeorgianCapital},
    {"\U0001f0b4\u10ab.\u226e", kGeorgianCapital},
    {"\U0001f0b4\u10ab.<\u0338", kGeorgianCapital},
    {"\U0001d175\u30029\U0001e008\u4b3a1.", kNewlyIgnored},  // U+1D175
    {"\u17b4.\ucb87-", kNewlyIgnored},                       // U+17B4
    {"\u17b4.\u110d\u1170\u11ae-", kNewlyIgnored},           // U+17B4
    {"\u10c1\u10b16\u0318\u3002\u00df\u1b03", kGeorgianCapital},
    {"\u10c1\u10b16\u0318\u3002SS\u1b03", kGeorgianCapital},
    {"\u10c1\u2d116\u0318\u3002Ss\u1b03", kGeorgianCapital},
    {"\u10c1\u10b16\u0318.SS\u1b03", kGeorgianCapital},
    {"\u10c1\u2d116\u0318.Ss\u1b03", kGeorgianCapital},
};

Json load(const char* name) {
  return sarvik::test::parse_json(
      sarvik::test::read_file(std::string(SARVIK_TEST_DATA_DIR) + "/url/" + name));
}

// Input text with control and non-ASCII bytes escaped, for failure messages.
std::string printable(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (c < 0x20 || c >= 0x7F || c == '\\') {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02X", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

const KnownFailure* find_known(std::span<const KnownFailure> list, std::string_view input) {
  for (const auto& k : list) {
    if (k.input == input) return &k;
  }
  return nullptr;
}

// The Unicode version of the ICU that the library runs with.
std::string icu_unicode_version() {
  UVersionInfo version;
  u_getUnicodeVersion(version);
  char text[U_MAX_VERSION_STRING_LENGTH];
  u_versionToString(version, text);
  return text;
}

// What differs between the parse of one urltestdata case and its expectation; "" when none.
std::string check_url_case(const Json& c) {
  const std::string& input = c.find("input")->as_string();
  const Json* base_json = c.find("base");
  std::optional<Url> base;
  if (base_json && base_json->is_string()) {
    auto b = parse(base_json->as_string());
    if (!b) return "the base does not parse: " + sarvik::url::to_string(b.error());
    base = std::move(b).value();
  }
  auto r = parse(input, base ? &*base : nullptr);
  const Json* failure = c.find("failure");
  if (failure && failure->as_bool()) {
    return r ? "parsed as " + printable(r.value().href()) + ", expected failure" : "";
  }
  if (!r) return "failed with \"" + sarvik::url::to_string(r.error()) + "\"";
  const Url& url = r.value();
  std::string diff;
  auto field = [&](const char* name, std::string_view got) {
    const Json* want = c.find(name);
    if (want && want->as_string() != got) {
      diff += std::string(name) + " is \"" + printable(got) + "\", expected \"" +
              printable(want->as_string()) + "\"; ";
    }
  };
  field("href", url.href());
  field("protocol", url.protocol());
  field("username", url.username());
  field("password", url.password());
  field("host", url.host());
  field("hostname", url.hostname());
  field("port", url.port());
  field("pathname", url.pathname());
  field("search", url.search());
  field("hash", url.hash());
  if (diff.empty()) {
    // A serialized URL parses back to itself.
    auto again = parse(url.href());
    if (!again) {
      diff = "href does not parse again: " + sarvik::url::to_string(again.error());
    } else if (again.value().href() != url.href()) {
      diff = "href parses again as \"" + printable(again.value().href()) + "\"";
    }
  }
  return diff;
}

struct Tally {
  int passed = 0;
  int known = 0;
  std::map<std::string_view, int> by_reason;
};

template <class Check>
Tally run_cases(const Json& data, std::span<const KnownFailure> known, Check check) {
  // The list holds exactly the cases that fail with the Unicode data it was made for.
  const bool strict = icu_unicode_version() == kListedUnicodeVersion;
  if (!strict && !known.empty()) {
    std::printf("ICU has Unicode %s data, the list of known failures was made for %s\n",
                icu_unicode_version().c_str(), std::string(kListedUnicodeVersion).c_str());
  }
  Tally tally;
  for (const Json& c : data.as_array()) {
    if (!c.is_object()) continue;  // comments
    const std::string& input = c.find("input")->as_string();
    std::string diff = check(c);
    const KnownFailure* k = find_known(known, input);
    if (diff.empty()) {
      ++tally.passed;
      if (k && strict) {
        ADD_FAILURE() << "\"" << printable(input) << "\" passes now: take it off the list";
      }
    } else if (k) {
      ++tally.known;
      ++tally.by_reason[k->reason];
    } else {
      const Json* base = c.find("base");
      ADD_FAILURE() << "input \"" << printable(input) << "\""
                    << (base && base->is_string() ? " base \"" + base->as_string() + "\"" : "")
                    << ": " << diff;
    }
  }
  return tally;
}

void print_tally(const char* file, const Tally& t) {
  std::printf("%s: %d cases pass, %d listed as known failures\n", file, t.passed, t.known);
  for (const auto& [reason, count] : t.by_reason) {
    std::printf("  %d: %s\n", count, std::string(reason).c_str());
  }
}

TEST(WptUrl, UrlTestDataMatchesFieldByField) {
  Json data = load("urltestdata.json");
  Tally t = run_cases(data, {}, check_url_case);
  ASSERT_GT(t.passed, 0);
  print_tally("urltestdata.json", t);
}

// toascii.json and IdnaTestV2.json as the URL Standard's tests use them: through the host of an
// https URL, and through domain_to_ascii directly.
std::string check_toascii_case(const Json& c) {
  const std::string& input = c.find("input")->as_string();
  const Json* output = c.find("output");
  std::string diff;
  auto r = parse("https://" + input + "/x");
  auto d = sarvik::url::domain_to_ascii(input);
  if (output->is_null()) {
    if (r) diff += "URL parsed with host \"" + printable(r.value().host()) + "\"; ";
    if (d) diff += "domain_to_ascii gave \"" + printable(d.value()) + "\"; ";
    return diff;
  }
  const std::string& want = output->as_string();
  if (!r) {
    diff += "URL failed with \"" + sarvik::url::to_string(r.error()) + "\"; ";
  } else if (r.value().host() != want || r.value().hostname() != want ||
             r.value().pathname() != "/x" || r.value().href() != "https://" + want + "/x") {
    diff += "URL href is \"" + printable(r.value().href()) + "\"; ";
  }
  if (!d) {
    diff += "domain_to_ascii failed with \"" + sarvik::url::to_string(d.error()) + "\"; ";
  } else if (d.value() != want) {
    diff += "domain_to_ascii gave \"" + printable(d.value()) + "\"; ";
  }
  return diff;
}

TEST(WptUrl, ToAsciiMatches) {
  Json data = load("toascii.json");
  Tally t = run_cases(data, kToAsciiKnownFailures, check_toascii_case);
  ASSERT_GT(t.passed, 0);
  print_tally("toascii.json", t);
}

TEST(WptUrl, IdnaTestV2Matches) {
  Json data = load("IdnaTestV2.json");
  Tally t = run_cases(data, kIdnaKnownFailures, check_toascii_case);
  ASSERT_GT(t.passed, 0);
  print_tally("IdnaTestV2.json", t);
}

}  // namespace
