// The web-platform-tests URL data, case by case and field by field.
#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "context/url/url.h"
#include "support/json.h"

namespace {

using sarvik::test::Json;
using sarvik::url::parse;
using sarvik::url::Url;

// Cases that cannot pass, by input, with the reason. Each one must still fail: a case that starts
// passing makes the test fail until it is taken off the list.
struct KnownFailure {
  std::string_view input;
  std::string_view reason;
};

// libidn2 applies IDNA2008's code point rules (RFC 5892) after the UTS #46 mapping, which reject
// symbols that UTS #46 keeps, and its UTS #46 data predates Unicode 15.1.
constexpr std::string_view kIdna2008Symbol =
    "libidn2 rejects the symbol as IDNA2008-disallowed; UTS #46 keeps it";
constexpr std::string_view kOldMapping =
    "libidn2's UTS #46 data predates Unicode 15.1, which maps this character to a valid one";

constexpr KnownFailure kUrlKnownFailures[] = {
    {"https://%e2%98%83", kIdna2008Symbol},  // U+2603 SNOWMAN
    {"ftp://%e2%98%83", kIdna2008Symbol},
};

constexpr KnownFailure kToAsciiKnownFailures[] = {
    {"a\u2020--", kIdna2008Symbol},  // U+2020 DAGGER
    {"-\u2020", kIdna2008Symbol},
    {"x01234567890123456789012345678901234567890123456789012345678901\u2020", kIdna2008Symbol},
    {"www.lookout\u2027net", kIdna2008Symbol},  // U+2027 HYPHENATION POINT
    {"\u2665.net", kIdna2008Symbol},            // U+2665 BLACK HEART SUIT
    {"look\u180eout.net", "newer UTS #46 data ignores U+180E; libidn2 rejects it"},
    {"look\u206bout.net", "newer UTS #46 data ignores U+206B; libidn2 rejects it"},
    {"\u04c0.com", kOldMapping},      // to U+04CF
    {"\U0002f868.com", kOldMapping},  // to U+36FC
    {"\u2183.com", kOldMapping},      // to U+2184
    {"\u1e9e.com", "libidn2's UTS #46 data maps U+1E9E to \"ss\"; since Unicode 15.1 it is \u00df"},
    {"\u1e9e.foo.com",
     "libidn2's UTS #46 data maps U+1E9E to \"ss\"; since Unicode 15.1 it is \u00df"},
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

template <std::size_t N>
const KnownFailure* find_known(const KnownFailure (&list)[N], std::string_view input) {
  for (const auto& k : list) {
    if (!k.reason.empty() && k.input == input) return &k;
  }
  return nullptr;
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
};

template <std::size_t N, class Check>
Tally run_cases(const Json& data, const KnownFailure (&known)[N], Check check) {
  Tally tally;
  for (const Json& c : data.as_array()) {
    if (!c.is_object()) continue;  // comments
    const std::string& input = c.find("input")->as_string();
    std::string diff = check(c);
    const KnownFailure* k = find_known(known, input);
    if (diff.empty()) {
      ++tally.passed;
      if (k) ADD_FAILURE() << "\"" << printable(input) << "\" passes now: take it off the list";
    } else if (k) {
      ++tally.known;
    } else {
      const Json* base = c.find("base");
      ADD_FAILURE() << "input \"" << printable(input) << "\""
                    << (base && base->is_string() ? " base \"" + base->as_string() + "\"" : "")
                    << ": " << diff;
    }
  }
  return tally;
}

TEST(WptUrl, UrlTestDataMatchesFieldByField) {
  Json data = load("urltestdata.json");
  Tally t = run_cases(data, kUrlKnownFailures, check_url_case);
  ASSERT_GT(t.passed, 0);
  std::printf("urltestdata.json: %d cases pass, %d listed as known failures\n", t.passed, t.known);
}

// toascii.json as the URL Standard's tests use it: through the host of an https URL, and through
// domain_to_ascii directly.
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
  std::printf("toascii.json: %d cases pass, %d listed as known failures\n", t.passed, t.known);
}

}  // namespace
