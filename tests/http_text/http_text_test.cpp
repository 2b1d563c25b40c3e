/*
 * Table tests for the conversions between HTTP text and the library's messages: header blocks
 * written and read, a header inserted, a status or body taken from a message, and status text.
 * Most tests keep their cases as rows of a local struct and loop over them, naming the row when it
 * fails. Where a parser should report bad input, a LogCapture is opened before the call, so the
 * log lines are compared along with the result. HeaderMap is checked beside Beast's fields and
 * ResponseHead wherever both must follow one rule.
 */
#include "context/httpfuncs/http_text.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <sstream>

#include "context/httpfuncs/server/response_head.h"
#include "context/log.h"

namespace {

using namespace sarvik;
using namespace sarvik::httpfuncs;

// Captures what the helpers log on the httpfuncs target, message text only.
class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<spdlog::sinks::ostream_sink_st>(out_)) {
    // %l is the level name and %v the message, so an error is captured as "error|" and its text,
    // the form used in the expected log rows.
    sink_->set_pattern("%l|%v");
    auto& logger = log::get(log::Target::Http);
    old_level_ = logger.level();
    // The lowest level, so a message the logger would otherwise filter out is captured too and
    // fails a row that expects silence.
    logger.set_level(spdlog::level::trace);
    // spdlog does not lock its list of sinks, so no other thread may log on this target while a
    // capture starts or ends.
    logger.sinks().push_back(sink_);
  }
  ~LogCapture() {
    auto& logger = log::get(log::Target::Http);
    // Removes the last sink, whichever it is: captures must end in the reverse order of their
    // start, and nothing else may add a sink in between.
    logger.sinks().pop_back();
    logger.set_level(old_level_);
  }
  // Splits everything captured so far, from the beginning at every call; calling it takes nothing
  // out of the buffer.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    std::istringstream in(out_.str());
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }

 private:
  // Declared before sink_, because the sink holds a reference to this stream: it must be
  // constructed first and destroyed last.
  std::ostringstream out_;
  std::shared_ptr<spdlog::sinks::ostream_sink_st> sink_;
  spdlog::level::level_enum old_level_;
};

// Lets a row carry bytes that are not valid text, such as 0xff. A literal passed here ends at its
// first zero byte, since that is where string_view stops measuring.
Binary binary(std::string_view s) { return Binary{Bytes(s.begin(), s.end())}; }

TEST(FormatHeaders, Table) {
  struct Case {
    const char* what;
    HeaderMap in;
    std::string want;
  };
  // A single byte outside tab and printable ASCII turns the whole value into MALFORMED, but the
  // line stays and the other fields are written as usual.
  const Case cases[] = {
      {"empty map", {}, ""},
      {"repeated set-cookie",
       {{"Content-Type", "text/plain"}, {"set-cookie", "a=1"}, {"Set-Cookie", "b=2"}},
       "content-type:text/plain\nset-cookie:a=1\nset-cookie:b=2\n"},
      {"values of a name kept together, names in first-occurrence order",
       {{"b", "1"}, {"a", "x"}, {"B", "2"}, {"c", ""}, {"a", "y"}},
       "b:1\nb:2\na:x\na:y\nc:\n"},
      {"non-ASCII value",
       {{"x-name", "caf\xc3\xa9"}, {"x-ok", "fine"}},
       "x-name:MALFORMED\nx-ok:fine\n"},
      {"tab and visible ASCII pass", {{"x", "\ta b~!"}}, "x:\ta b~!\n"},
      {"control byte", {{"x", std::string("a\x01", 2)}}, "x:MALFORMED\n"},
      {"DEL", {{"x", "a\x7f"}}, "x:MALFORMED\n"},
      {"CR", {{"x", "a\r"}}, "x:MALFORMED\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(format_headers(c.in), c.want) << c.what;
  }
}

// The two cookies go in on either side of host, and the block must still list both of them before
// it.
TEST(FormatHeaders, BeastFieldsGiveTheSameBlock) {
  boost::beast::http::fields f;
  f.insert("Content-Type", "text/plain");
  f.insert("Set-Cookie", "a=1");
  f.insert(boost::beast::http::field::host, "example.com");
  f.insert("set-cookie", "b=2");
  f.insert("X-Bin", "\xff");
  EXPECT_EQ(format_request_headers(f),
            "content-type:text/plain\nset-cookie:a=1\nset-cookie:b=2\nhost:example.com\n"
            "x-bin:MALFORMED\n");
  EXPECT_EQ(format_request_headers(boost::beast::http::fields{}), "");
}

// Past a few fields the writer groups names through an index instead of by comparing them: a
// long head must come out grouped the same way. Each case is written as it is and padded with
// 20 more names behind it.
TEST(FormatHeaders, LongHeadsGroupLikeShortOnes) {
  struct Case {
    const char* what;
    // A plain list rather than a HeaderMap, so the same fields can be fed one by one to both
    // containers.
    std::vector<HeaderField> fields;
    std::string want;
  };
  const Case cases[] = {
      {"values of a name together, in first-occurrence order",
       {{"B", "1"}, {"a", "x"}, {"b", "2"}, {"C", ""}, {"A", "y"}},
       "b:1\nb:2\na:x\na:y\nc:\n"},
      {"a name that is the start of another is not it",
       {{"x-a", "1"}, {"x-ab", "2"}, {"X-A", "3"}},
       "x-a:1\nx-a:3\nx-ab:2\n"},
      {"unprintable values", {{"x", "\x01"}, {"y", "ok"}, {"X", "fine"}},
       "x:MALFORMED\nx:fine\ny:ok\n"},
  };
  for (const Case& c : cases) {
    for (int pad : {0, 20}) {
      SCOPED_TRACE(std::string(c.what) + ", padded with " + std::to_string(pad));
      HeaderMap map;
      boost::beast::http::fields beast;
      std::string want = c.want;
      // Adds one field to both containers, so they see the same names in the same order and can be
      // held to the same text.
      auto add = [&](const std::string& name, const std::string& value) {
        map.append(name, value);
        beast.insert(name, value);
      };
      for (const auto& f : c.fields) add(f.name, f.value);
      for (int i = 0; i < pad; ++i) {
        add("Pad-" + std::to_string(i), std::to_string(i));
        // The padding names differ from those of the rows and come after them, so each adds just
        // its own lower-case line at the end: i = 3 gives "pad-3:3".
        want += "pad-" + std::to_string(i) + ":" + std::to_string(i) + "\n";
      }
      EXPECT_EQ(format_headers(map), want);
      EXPECT_EQ(format_request_headers(beast), want);
    }
  }
}

TEST(ParseHeaders, Table) {
  struct Case {
    const char* what;
    std::string block;
    HeaderMap want;
    std::vector<std::string> logs;
  };
  // Lines are cut at the line feed alone, so a carriage return stays in the value and makes it
  // invalid: in "A:1\r\nB:2\r\nC:3" the value of A is "1\r", logged as 2 bytes, and only C is
  // kept. A missing colon or bad name is logged with the line, a bad value with the name as sent
  // and the size of the value.
  const Case cases[] = {
      {"last value wins, names lower-cased", "X-Test:1\nx-test:2", {{"x-test", "2"}}, {}},
      {"blank after colon kept", "Accept: text/html", {{"accept", " text/html"}}, {}},
      {"CR LF: only the unterminated last line is set",
       "A:1\r\nB:2\r\nC:3",
       {{"c", "3"}},
       {"error|Invalid header value: \"A (2 bytes)\"",
        "error|Invalid header value: \"B (2 bytes)\""}},
      {"line without colon skipped, the rest read",
       "NoColonHere\nx-a:1\n",
       {{"x-a", "1"}},
       {"error|Invalid header line: \"NoColonHere\""}},
      {"blank in name",
       "Bad Name:1\nok:2",
       {{"ok", "2"}},
       {"error|Invalid header line: \"Bad Name:1\""}},
      {"empty name", ":value", {}, {"error|Invalid header line: \":value\""}},
      {"empty value", "X-Empty:", {{"x-empty", ""}}, {}},
      {"empty lines anywhere", "\n\na:1\n\n\nb:2\n\n", {{"a", "1"}, {"b", "2"}}, {}},
      {"value split at first colon only", "x:a:b", {{"x", "a:b"}}, {}},
      {"UTF-8 value accepted", "x:caf\xc3\xa9", {{"x", "caf\xc3\xa9"}}, {}},
      {"DEL in value", "x:a\x7f", {}, {"error|Invalid header value: \"x (2 bytes)\""}},
      {"every token character",
       "!#$%&'*+-.^_`|~\"09azAZ:v",
       {{"!#$%&'*+-.^_`|~\"09azaz", "v"}},
       {}},
      {"bad name character", "a@b:1", {}, {"error|Invalid header line: \"a@b:1\""}},
      {"an invalid line does not remove the earlier value",
       "auth:old\nAuth:bad\x01",
       {{"auth", "old"}},
       {"error|Invalid header value: \"Auth (4 bytes)\""}},
  };
  for (const Case& c : cases) {
    // A new capture for each row, so that its log lines are not mixed with those of the row
    // before.
    LogCapture cap;
    EXPECT_EQ(parse_headers(c.block), c.want) << c.what;
    EXPECT_EQ(cap.lines(), c.logs) << c.what;
  }
}

TEST(ParseHeaders, NameLengthLimit) {
  // One byte on either side of the limit: a name of 65535 bytes is accepted, one of 65536 is
  // refused.
  std::string longest(65535, 'n');
  std::string too_long(65536, 'n');
  EXPECT_TRUE(parse_headers(longest + ":v").contains(longest));
  // Opened after the accepted name was parsed, so the one line counted below belongs to the
  // refused name.
  LogCapture cap;
  EXPECT_TRUE(parse_headers(too_long + ":v").empty());
  EXPECT_EQ(cap.lines().size(), 1u);
}

TEST(ParseHeaders, NeverLogsTheValue) {
  LogCapture cap;
  // The carriage return makes the first value invalid and so forces the log line this test needs;
  // "x:1" is valid and adds none.
  parse_headers("Authorization: Bearer s3cr3t\r\nx:1\n");
  // ASSERT rather than EXPECT, because the next line reads element 0.
  ASSERT_EQ(cap.lines().size(), 1u);
  EXPECT_EQ(cap.lines()[0].find("s3cr3t"), std::string::npos);
}

TEST(ParseHeadersMsg, Table) {
  struct Case {
    const char* what;
    std::optional<SarvikMessage> msg;
    // A list and not a map: repeated names, their order and their spelling are part of the result.
    std::vector<HeaderField> want;
    std::vector<std::string> logs;
  };
  // Filled row by row and left non-const because the loop moves each message into the parser; a
  // row can be used once.
  std::vector<Case> cases;
  cases.push_back({"Text, order kept, nothing checked or lower-cased",
                   SarvikMessage(Text{"B:1\nBad Name:2\n:v\na:x:y\nB:3\n"}),
                   {{"B", "1"}, {"Bad Name", "2"}, {"", "v"}, {"a", "x:y"}, {"B", "3"}},
                   {}});
  // The byte 0xff is not valid UTF-8 and comes back as EF BF BD, the encoding of the replacement
  // character U+FFFD.
  cases.push_back({"Binary with an invalid byte",
                   SarvikMessage(binary("a:b\xff")),
                   {{"a", "b\xef\xbf\xbd"}},
                   {}});
  // The empty line is skipped without a log entry, and the carriage return stays in the value,
  // which parse_headers would refuse.
  cases.push_back({"line without colon",
                   SarvikMessage(Text{"NoColon\n\nx:1\r\n"}),
                   {{"x", "1\r"}},
                   {"error|Invalid header line: \"NoColon\""}});
  cases.push_back({"other message", SarvikMessage(Connect{}), {}, {}});
  cases.push_back({"closed queue", std::nullopt, {}, {}});
  for (Case& c : cases) {
    LogCapture cap;
    EXPECT_EQ(parse_headers_msg(std::move(c.msg)), c.want) << c.what;
    EXPECT_EQ(cap.lines(), c.logs) << c.what;
  }
}

TEST(InsertHeader, Table) {
  struct Case {
    std::string name;
    std::string value;
    bool want;
  };
  // The zero-byte row needs the explicit length: built from the bare literal the string would be
  // empty, and an empty value is one that another row expects to be accepted.
  const Case cases[] = {
      {"X-Test", "ok", true},
      {"x", "", true},
      {"x", "a\tcaf\xc3\xa9 b", true},
      {"Bad Name", "1", false},
      {"", "value", false},
      {"x", "a\r\nb", false},
      {"x", "a\x7f", false},
      {"x", std::string("\0", 1), false},
      {std::string(65536, 'n'), "v", false},
  };
  for (const Case& c : cases) {
    // Both names used by the accepted rows are already present, so those rows test replacing,
    // while a refused row must leave the old values as they were.
    HeaderMap m{{"x-test", "old"}, {"x", "old"}};
    HeaderMap before = m;
    server::ResponseHead f(200);
    f.set("x-test", "old");
    // Copied into a string of its own, so the comparison after insert does not depend on the
    // head's storage.
    const std::string wire_before(f.wire());
    EXPECT_EQ(insert_header(m, c.name, c.value), c.want) << c.name;
    EXPECT_EQ(f.insert(c.name, c.value), c.want) << c.name;
    if (c.want) {
      std::string lower = to_lower(c.name);
      // Exactly one value: the old one has been replaced, not joined by a second.
      EXPECT_EQ(m.values(lower), std::vector<std::string_view>{c.value}) << c.name;
      EXPECT_EQ(f.get(lower), std::optional<std::string_view>(c.value)) << c.name;
      // Once, under the lower-case name.
      std::string line = "\r\n" + lower + ": " + c.value + "\r\n";
      std::string_view wire = f.wire();
      EXPECT_NE(wire.find(line), std::string_view::npos) << c.name;
      // The first and the last match are at the same place, so the line occurs once.
      EXPECT_EQ(wire.find(line), wire.rfind(line)) << c.name;
    } else {
      EXPECT_EQ(m, before) << c.name;
      EXPECT_EQ(f.wire(), wire_before) << c.name;
    }
  }
}

TEST(InsertHeader, ReplacesEveryEarlierValue) {
  HeaderMap m{{"set-cookie", "a=1"}, {"x", "1"}, {"Set-Cookie", "b=2"}};
  ASSERT_TRUE(insert_header(m, "SET-COOKIE", "c=3"));
  // The new field goes to the end instead of taking the place of the first old one, which is why x
  // now leads.
  EXPECT_EQ(format_headers(m), "x:1\nset-cookie:c=3\n");
  server::ResponseHead f(200);
  f.set("Set-Cookie", "a=1");
  // set keeps one value per name, so b=2 has already replaced a=1 by the time insert is called.
  f.set("set-cookie", "b=2");
  ASSERT_TRUE(f.insert("Set-Cookie", "c=3"));
  EXPECT_EQ(f.get("set-cookie"), std::optional<std::string_view>("c=3"));
  EXPECT_EQ(std::string(f.wire()).find("a=1"), std::string::npos);
  EXPECT_EQ(std::string(f.wire()).find("b=2"), std::string::npos);
}

TEST(StatusText, Table) {
  struct Case {
    unsigned code;
    std::string want;
  };
  // A code without a phrase keeps its number and gets a fixed placeholder, so the text after the
  // number is not empty.
  const Case cases[] = {
      {200, "200 OK"},
      {203, "203 Non Authoritative Information"},
      {404, "404 Not Found"},
      {418, "418 I'm a teapot"},
      {100, "100 Continue"},
      {511, "511 Network Authentication Required"},
      {207, "207 Multi-Status"},
      {306, "306 <unknown status code>"},
      {999, "999 <unknown status code>"},
      {509, "509 <unknown status code>"},
  };
  for (const Case& c : cases) EXPECT_EQ(status_text(c.code), c.want);
  int known = 0;
  // Counts the codes that have a phrase over the whole three-digit range, so one added or dropped
  // is noticed even if the table above does not name it.
  for (unsigned code = 100; code <= 999; ++code) known += !reason_phrase(code).empty();
  EXPECT_EQ(known, 60);
}

TEST(ParseStatus, Table) {
  struct Case {
    const char* what;
    std::optional<SarvikMessage> msg;
    std::uint16_t want;
  };
  // Accepted are exactly three digits of which the first is not 0, so 100 to 999, as Text or
  // Binary. Nothing is trimmed: a blank, a line feed or a phrase gives 500, as do Disconnect and a
  // closed queue.
  std::vector<Case> cases;
  cases.push_back({"204", SarvikMessage(Text{"204"}), 204});
  cases.push_back({"999", SarvikMessage(Text{"999"}), 999});
  cases.push_back({"100", SarvikMessage(Text{"100"}), 100});
  cases.push_back({"Binary 404", SarvikMessage(binary("404")), 404});
  cases.push_back({"with phrase", SarvikMessage(Text{"200 OK"}), 500});
  cases.push_back({"two digits", SarvikMessage(Text{"99"}), 500});
  cases.push_back({"leading zero", SarvikMessage(Text{"0200"}), 500});
  cases.push_back({"first digit zero", SarvikMessage(Text{"099"}), 500});
  cases.push_back({"four digits", SarvikMessage(Text{"1000"}), 500});
  cases.push_back({"line feed", SarvikMessage(binary("404\n")), 500});
  cases.push_back({"blank", SarvikMessage(Text{" 404"}), 500});
  cases.push_back({"letters", SarvikMessage(Text{"2a0"}), 500});
  cases.push_back({"empty", SarvikMessage(Text{""}), 500});
  cases.push_back({"Disconnect", SarvikMessage(Disconnect{}), 500});
  cases.push_back({"closed queue", std::nullopt, 500});
  for (Case& c : cases) EXPECT_EQ(parse_status(std::move(c.msg)), c.want) << c.what;
}

TEST(ParseBody, Table) {
  struct Case {
    const char* what;
    std::optional<SarvikMessage> msg;
    std::optional<Bytes> want;
  };
  // An empty Text or Binary gives no body, the same result as a closed queue or a message without
  // data, so a caller cannot tell these apart.
  std::vector<Case> cases;
  cases.push_back({"empty Text", SarvikMessage(Text{""}), std::nullopt});
  cases.push_back({"empty Binary", SarvikMessage(Binary{}), std::nullopt});
  cases.push_back({"Text abc", SarvikMessage(Text{"abc"}), Bytes{'a', 'b', 'c'}});
  // A body is not decoded as text: 255 passes unchanged here, while parse_headers_msg replaces
  // such a byte.
  cases.push_back(
      {"Binary with zero and 255", SarvikMessage(Binary{Bytes{0, 255, 10}}), Bytes{0, 255, 10}});
  cases.push_back({"Connect", SarvikMessage(Connect{}), std::nullopt});
  cases.push_back({"Error", SarvikMessage(Error{"x"}), std::nullopt});
  cases.push_back({"closed queue", std::nullopt, std::nullopt});
  for (Case& c : cases) EXPECT_EQ(parse_body(std::move(c.msg)), c.want) << c.what;
}

}  // namespace
