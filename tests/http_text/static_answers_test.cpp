/*
 * Tests the decisions behind an answer with static content: its content type, its date and entity
 * tag, whether the client's copy is still current, and which bytes to send. A Validators value, a
 * tag with an optional modification time, links the last two: not_modified and answer_range both
 * weigh the request's conditions against it. The tables fix which malformed input is ignored and
 * which gets an answer of its own.
 */
#include "context/httpfuncs/server/static_answers.h"

#include <gtest/gtest.h>

namespace {

using namespace sarvik::httpfuncs::server;
using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

TEST(ContentType, ByExtension) {
  struct Case {
    std::string_view name;
    std::string_view type;
  };
  // The extension is what follows the last dot of the last path segment, in any case and without
  // the query: the dot in /dir.d/file does not count, but /.html does. With nothing after the dot,
  // or no dot, the type is application/octet-stream.
  const Case cases[] = {
      {"/index.html", "text/html; charset=utf-8"},
      {"/game.wasm", "application/wasm"},
      {"/app.js", "text/javascript; charset=utf-8"},
      {"/module.mjs", "text/javascript; charset=utf-8"},
      {"/style.CSS", "text/css; charset=utf-8"},
      {"/a/b/data.json?x=1", "application/json"},
      {"/img.JpEg", "image/jpeg"},
      {"/icon.svg", "image/svg+xml"},
      {"/font.woff2", "font/woff2"},
      {"/game.pck", "application/octet-stream"},
      {"/README", "application/octet-stream"},
      {"/dir.d/file", "application/octet-stream"},
      {"/trailing.", "application/octet-stream"},
      {"/.html", "text/html; charset=utf-8"},
  };
  for (const Case& c : cases) EXPECT_EQ(content_type_for(c.name), c.type) << c.name;
}

TEST(HttpDate, FormatsAndParsesImfFixdate) {
  auto t = Clock::from_time_t(784111777);  // Sun, 06 Nov 1994 08:49:37 GMT
  // The date has whole seconds only; the 999 ms are cut off, not rounded up.
  EXPECT_EQ(http_date(t + 999ms), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(parse_http_date("Sun, 06 Nov 1994 08:49:37 GMT"), t);
  EXPECT_EQ(parse_http_date(http_date(Clock::from_time_t(1700000000))),
            Clock::from_time_t(1700000000));
  // The first two are the older RFC 850 and asctime forms of the same instant, refused like a zone
  // other than GMT, an unknown month, day 32 or hour 25.
  for (std::string_view bad : {"Sunday, 06-Nov-94 08:49:37 GMT", "Sun Nov  6 08:49:37 1994",
                               "Sun, 06 Nov 1994 08:49:37 UTC", "Sun, 06 Foo 1994 08:49:37 GMT",
                               "Sun, 32 Nov 1994 08:49:37 GMT", "Sun, 06 Nov 1994 25:49:37 GMT",
                               "", "x"}) {
    EXPECT_FALSE(parse_http_date(bad)) << bad;
  }
}

TEST(EntityTags, ChangeWithWhatTheyStandFor) {
  // Equal input must give an equal tag, and a change of 1 in either number a different one.
  EXPECT_EQ(etag_of_file(10, 5), etag_of_file(10, 5));
  EXPECT_NE(etag_of_file(10, 5), etag_of_file(11, 5));
  EXPECT_NE(etag_of_file(10, 5), etag_of_file(10, 6));
  const std::uint8_t a[] = {1, 2, 3};
  const std::uint8_t b[] = {1, 2, 4};
  EXPECT_EQ(etag_of_bytes(a), etag_of_bytes(a));
  EXPECT_NE(etag_of_bytes(a), etag_of_bytes(b));
  // The quotes are part of the tag itself, as the comparisons in the tests below also expect.
  EXPECT_EQ(etag_of_file(1, 1).front(), '"');
  EXPECT_EQ(etag_of_bytes(a).back(), '"');
}

TEST(NotModified, Conditions) {
  // Half a second past the time in the header. A header date cannot carry fractions, so the "same
  // second" row must still count as not modified.
  auto modified = Clock::from_time_t(784111777) + 500ms;
  Validators v{"\"abc\"", modified};
  const std::string at = "Sun, 06 Nov 1994 08:49:37 GMT";
  const std::string before = "Sun, 06 Nov 1994 08:49:36 GMT";
  struct Case {
    const char* what;
    std::string inm;
    std::string ims;
    bool want;
  };
  // When a tag is given it alone decides: "x" does not match, so the answer is false although the
  // date would match. A weak tag is accepted here, unlike in the range test below.
  const Case cases[] = {
      {"no condition", "", "", false},
      {"tag matches", "\"abc\"", "", true},
      {"weak form of the tag matches", "W/\"abc\"", "", true},
      {"one of a list", "\"x\", \"abc\"", "", true},
      {"star", "*", "", true},
      {"other tag", "\"abd\"", "", false},
      {"unquoted tag", "abc", "", false},
      {"tag decides over the date", "\"x\"", at, false},
      {"same second", "", at, true},
      {"later date", "", "Mon, 07 Nov 1994 08:49:37 GMT", true},
      {"earlier date", "", before, false},
      {"date in another form is ignored", "", "Sunday, 06-Nov-94 08:49:37 GMT", false},
  };
  for (const Case& c : cases) EXPECT_EQ(not_modified(c.inm, c.ims, v), c.want) << c.what;
  // Without a modification time there is nothing to compare the date with, so the content counts
  // as modified.
  EXPECT_FALSE(not_modified("", at, Validators{"\"abc\"", std::nullopt}));
}

TEST(Ranges, SingleByteRanges) {
  Validators v{"\"abc\"", Clock::from_time_t(784111777)};
  using K = RangeAnswer;
  struct Case {
    std::string range;
    // The condition must match exactly or the whole content is sent: a weak tag fails, and so does
    // a date one second later than the validator.
    std::string if_range;
    std::uint64_t size;
    K::Kind kind;
    std::uint64_t first;
    std::uint64_t last;
  };
  // With size 100, "bytes=-10" means the last ten bytes, 100 - 10 = 90 to 99; a longer suffix
  // starts at 0 and an end past the data is cut to 99. A well-formed range with no byte inside the
  // data is Unsatisfiable, while a reversed, multiple or unreadable one is ignored and gives
  // Whole. The 20-digit start does not fit in 64 bits and counts as unreadable.
  const Case cases[] = {
      {"", "", 100, K::Whole, 0, 0},
      {"bytes=0-9", "", 100, K::Partial, 0, 9},
      {"bytes=90-", "", 100, K::Partial, 90, 99},
      {"bytes=-10", "", 100, K::Partial, 90, 99},
      {"bytes=-1000", "", 100, K::Partial, 0, 99},
      {"bytes=50-1000", "", 100, K::Partial, 50, 99},
      {"BYTES = 1-1", "", 100, K::Partial, 1, 1},
      {"bytes=99-99", "", 100, K::Partial, 99, 99},
      {"bytes=100-", "", 100, K::Unsatisfiable, 0, 0},
      {"bytes=100-200", "", 100, K::Unsatisfiable, 0, 0},
      {"bytes=-0", "", 100, K::Unsatisfiable, 0, 0},
      {"bytes=0-", "", 0, K::Unsatisfiable, 0, 0},
      {"bytes=-5", "", 0, K::Unsatisfiable, 0, 0},
      {"bytes=9-0", "", 100, K::Whole, 0, 0},
      {"bytes=0-1,5-6", "", 100, K::Whole, 0, 0},
      {"items=0-1", "", 100, K::Whole, 0, 0},
      {"bytes=a-b", "", 100, K::Whole, 0, 0},
      {"bytes=-", "", 100, K::Whole, 0, 0},
      {"bytes=+1-2", "", 100, K::Whole, 0, 0},
      {"bytes=99999999999999999999-", "", 100, K::Whole, 0, 0},
      {"bytes=0-9", "\"abc\"", 100, K::Partial, 0, 9},
      {"bytes=0-9", "W/\"abc\"", 100, K::Whole, 0, 0},
      {"bytes=0-9", "\"old\"", 100, K::Whole, 0, 0},
      {"bytes=0-9", "Sun, 06 Nov 1994 08:49:37 GMT", 100, K::Partial, 0, 9},
      {"bytes=0-9", "Sun, 06 Nov 1994 08:49:38 GMT", 100, K::Whole, 0, 0},
  };
  for (const Case& c : cases) {
    RangeAnswer r = answer_range(c.range, c.if_range, c.size, v);
    EXPECT_EQ(r.kind, c.kind) << c.range << " | " << c.if_range;
    // The positions are compared for Partial only; the zeros in the other rows are fillers.
    if (c.kind == K::Partial) {
      EXPECT_EQ(r.first, c.first) << c.range;
      EXPECT_EQ(r.last, c.last) << c.range;
    }
  }
  // The last position is inclusive, so 0-9 is ten bytes; the number after the slash is the full
  // size.
  EXPECT_EQ(content_range({K::Partial, 0, 9}, 100), "bytes 0-9/100");
  EXPECT_EQ(content_range({K::Unsatisfiable}, 100), "bytes */100");
}

}  // namespace
