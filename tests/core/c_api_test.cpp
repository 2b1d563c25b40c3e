// The utilities and argument conversion of the C interface.

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string_view>

#include "context/chacha.h"
#include "context/log.h"
#include "context/text.h"
#include "support/child.h"
#include "support/scripted.h"

namespace {

using namespace sarvik;
using namespace sarvik::test;

TEST(CApi, VersionIsOneStaticText) {
  EXPECT_STREQ(sarvik_version(), "1.1.0");
  // EXPECT_EQ on two `const char*` compares the addresses, not the characters, so this checks that
  // both calls return the same storage.
  EXPECT_EQ(sarvik_version(), sarvik_version());
}

TEST(CApi, InvalidHandleAndItsTest) {
  EXPECT_EQ(sarvik_invalid_handle(), 0x1FFFFFFFFu);
  EXPECT_TRUE(sarvik_handle_is_valid(0x1FFFFFFFFu));
  EXPECT_TRUE(sarvik_handle_is_valid(0xFFFFFFFFu));
  EXPECT_TRUE(sarvik_handle_is_valid(0x12345678FFFFFFFFu));
  EXPECT_FALSE(sarvik_handle_is_valid(0x0000000100000001u));
  EXPECT_FALSE(sarvik_handle_is_valid(0));
}

TEST(CApi, QueueingFunctionsBuildTheirMessages) {
  ::SarvikContext* c = sarvik_init();
  // The test holds the task's end of the queues itself, so it can take out what the C functions
  // put in, with no network involved.
  Scripted s = open_scripted(c);
  // C3 announces a two-byte sequence but 28 is "(" and cannot continue it. Only C3 is replaced,
  // and "(" is kept.
  sarvik_send(c, s.handle, "a\xC3\x28z");  // invalid UTF-8 inside
  sarvik_send_binary(c, s.handle, nullptr, 0);  // length 0: the pointer is not read
  const uint8_t bytes[] = {0, 255, 10};
  sarvik_send_binary(c, s.handle, bytes, 3);
  // Length 2 of a three-byte array: only 0 and 255 may arrive, which shows that the length given
  // decides and not the array.
  sarvik_add_virtual_file(c, s.handle, "/index.html", bytes, 2);
  sarvik_remove_virtual_file(c, s.handle, "/index.html");

  std::vector<SarvikMessage> got;
  std::optional<SarvikMessage> m;
  while (s.channels.rx.try_receive(m) == QueuePoll::Message) got.push_back(*std::move(m));
  // Must hold before the elements are indexed, hence ASSERT. Five messages for five calls also
  // means that the empty binary message was queued and not skipped.
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(std::get<Text>(got[0]).text, "a\xEF\xBF\xBD(z");
  EXPECT_TRUE(std::get<Binary>(got[1]).bytes.empty());
  EXPECT_EQ(std::get<Binary>(got[2]).bytes, (Bytes{0, 255, 10}));
  EXPECT_EQ(std::get<FileAdd>(got[3]).name, "/index.html");
  EXPECT_EQ(std::get<FileAdd>(got[3]).bytes, (Bytes{0, 255}));
  EXPECT_EQ(std::get<FileRemove>(got[4]).name, "/index.html");

  // Full queue: the 101st is dropped silently.
  for (int i = 0; i < 101; ++i) sarvik_send(c, s.handle, std::to_string(i).c_str());
  int n = 0;
  while (s.channels.rx.try_receive(m) == QueuePoll::Message) ++n;
  // The loop above had emptied the queue, so the whole capacity of 100 was available to these
  // sends.
  EXPECT_EQ(n, 100);
  sarvik_shutdown(c);
}

// Both texts are views of string literals, which live as long as the program.
struct Utf8Case {
  std::string_view in;
  std::string_view out;
};

// The number of replacements is what matters here. E2 82 is a valid beginning cut short and yields
// one; ED cannot be followed by A0, so ED, A0 and 80 are each rejected alone and yield three; C0
// can never begin a sequence, so C0 AF yields two.
TEST(Text, InvalidSequencesBecomeReplacementCharacters) {
  const std::string_view R = "\xEF\xBF\xBD";
  const Utf8Case cases[] = {
      {"plain", "plain"},
      {"\xC3\xA9", "\xC3\xA9"},                      // é passes through
      {"\xC3\x28", "\xEF\xBF\xBD("},                 // bad continuation
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},      // 4-byte sequence
      {"\xE2\x82", "\xEF\xBF\xBD"},                  // truncated: one replacement
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate: per byte
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},      // overlong
      {"\xFF", "\xEF\xBF\xBD"},
  };
  (void)R;
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_lossy(c.in), c.out) << c.in;
    EXPECT_EQ(utf8_lossy(std::string(c.in)), c.out) << c.in;  // a string of our own
  }
}

TEST(Nanoid, LengthsAndAlphabet) {
  const std::string_view alphabet =
      "_-0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  char buf[64];
  // 0x7F is not in the alphabet, so a byte that still has this value was not written.
  std::memset(buf, 0x7F, sizeof buf);
  EXPECT_EQ(sarvik_get_nanoid(buf, 64), 21u);
  for (int i = 0; i < 21; ++i) EXPECT_NE(alphabet.find(buf[i]), std::string_view::npos);
  EXPECT_EQ(buf[21], 0x7F);  // no terminator
  std::string first(buf, 21);
  EXPECT_EQ(sarvik_get_nanoid(buf, 8), 8u);
  // The buffer still holds the first id beyond the eight new characters, so an unchanged ninth
  // character means that the copy stopped in time.
  EXPECT_EQ(buf[8], first[8]);  // only 8 written
  EXPECT_EQ(sarvik_get_nanoid(buf, 0), 0u);
  EXPECT_EQ(sarvik_get_nanoid(buf, 64), 21u);
  EXPECT_NE(std::string(buf, 21), first);
}

TEST(Nanoid, ChaCha12MatchesThePublishedVector) {
  // ChaCha12, 256-bit all-zero key and nonce, first keystream block (Strombergson's test
  // vectors, TC1); and the 20-round block of RFC 7539 section 2.3.2 for the same core.
  auto hex = [](std::span<const uint8_t> b) {
    // Two digits with a leading zero for each byte, or the text would not line up with the
    // expected one.
    std::string s;
    for (uint8_t v : b) s += fmt::format("{:02x}", v);
    return s;
  };
  std::array<uint8_t, 64> out{};
  ChaCha(std::array<uint8_t, 32>{}, 0, 12).fill(out);
  EXPECT_EQ(hex(out),
            "9bf49a6a0755f953811fce125f2683d50429c3bb49e074147e0089a52eae155f"
            "0564f879d27ae3c02ce82834acfa8c793a629f2ca0de6919610be82f411326be");
  // Only the last argument, the number of rounds, differs from the call above, so both results
  // exercise the same core.
  ChaCha(std::array<uint8_t, 32>{}, 0, 20).fill(out);
  // 64 hex digits are the first 32 of the 64 bytes.
  EXPECT_EQ(hex(out).substr(0, 64),
            "76b8e0ada0f13d90405d6ae55386bd28bdd219b8a08ded1aa836efcc8b770dc7");
}

TEST(CApi, SleepSleeps) {
  auto start = std::chrono::steady_clock::now();
  sarvik_sleep_ms(1500);
  auto took = std::chrono::steady_clock::now() - start;
  // Sleeping may take longer than asked but not shorter, so the lower bound is exact and the upper
  // one leaves room for a busy machine.
  EXPECT_GE(took, std::chrono::milliseconds(1500));
  EXPECT_LT(took, std::chrono::milliseconds(3000));
}

TEST(Log, LineFormat) {
  // The log is read from the standard error of a child process, which gets its own environment
  // variables and leaves this process's logger alone.
  auto r = run_child(
      [] {
        ::SarvikContext* c = sarvik_init();
        sarvik_shutdown(c);
      },
      {{"SARVIK_LOG", "info"}, {"SARVIK_LOG_STYLE", "never"}});
  ASSERT_EQ(r.exit_code, 0);
  auto lines = lines_with(r.err, "Requested ctx close!");
  ASSERT_EQ(lines.size(), 1u) << r.err;
  // The level is padded to five characters and followed by a space, hence two spaces after INFO.
  // With the style "never" there are no colour codes, which regex_match, having to match the whole
  // line, would trip over.
  std::regex form(R"(\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ INFO  sarvik\] Requested ctx close!)");
  EXPECT_TRUE(std::regex_match(lines[0], form)) << lines[0];
}

TEST(Log, UnsetFilterMeansErrorsOnly) {
  auto r = run_child(
      [] {
        ::SarvikContext* c = sarvik_init();
        Scripted s = open_scripted(c);
        send_error(std::move(s.channels.tx), "visible");
        // The error queued above is only logged when an update takes it from the queue; without
        // this call the expected line would not appear.
        sarvik_update(c, s.handle);
        sarvik_shutdown(c);
      },
      {{"SARVIK_LOG_STYLE", "never"}});
  ASSERT_EQ(r.exit_code, 0);
  EXPECT_EQ(lines_with(r.err, "Socket error: visible").size(), 1u) << r.err;
  // sarvik_shutdown logs at info level, so there was something for the default filter to hold
  // back.
  EXPECT_TRUE(lines_with(r.err, "INFO").empty()) << r.err;
}

TEST(Log, ColourOnlyWhenAsked) {
  auto r = run_child(
      [] {
        ::SarvikContext* c = sarvik_init();
        sarvik_shutdown(c);
      },
      {{"SARVIK_LOG", "info"}, {"SARVIK_LOG_STYLE", "always"}});
  // ESC followed by "[" begins a terminal colour sequence.
  EXPECT_NE(r.err.find("\x1b["), std::string::npos);
}

struct FilterCase {
  const char* filter;
  const char* target;
  spdlog::level::level_enum level;
};

// An entry without "=" sets the level for targets that no other entry matches; without one that
// level is err. With "warn,sarvik::context=trace", the target sarvik::context::tcpfuncs lies below
// sarvik::context and gets trace, while sarvik itself gets warn. An entry matches whole "::"
// segments only, so sarvik::context::tcp does not cover tcpfuncs. An unknown word leaves the
// default.
TEST(Log, FilterTextLongestTargetWins) {
  using L = spdlog::level::level_enum;
  const FilterCase cases[] = {
      {"", "sarvik", L::err},
      {"info", "sarvik::context", L::info},
      {"DEBUG", "sarvik", L::debug},
      {"warn,sarvik::context=trace", "sarvik::context::tcpfuncs", L::trace},
      {"warn,sarvik::context=trace", "sarvik", L::warn},
      {"sarvik=info,sarvik::context::wsfuncs=debug", "sarvik::context::wsfuncs", L::debug},
      {"sarvik=info,sarvik::context::wsfuncs=debug", "sarvik::context::tcpfuncs", L::info},
      {"sarvik::context::tcp=debug", "sarvik::context::tcpfuncs", L::err},  // not a module prefix
      {"sarvik::context=off", "sarvik::context", L::off},
      {"nonsense", "sarvik", L::err},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(log::level_for(c.filter, c.target), c.level) << c.filter << " / " << c.target;
  }
}

}  // namespace
