/*
 * Checks the head of an HTTP response as the exact text that goes on the wire: status line, fields
 * and closing empty line. The rule behind the tests is one value per name, whatever its case, in
 * the order the names were last set. build() plays a list of steps on a new head for the fixed
 * cases; other tests change a head after it was written, or run long heads beside a simple model
 * and compare the two.
 */
#include "context/httpfuncs/server/response_head.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using sarvik::httpfuncs::server::ResponseHead;

// One step on a head: set (name, value), or erase (name) when `erase` is set.
struct Step {
  std::string name;
  std::string value;
  // The default lets a row write a set as a name and a value; an erase needs the third item, and
  // its value is ignored.
  bool erase = false;
};

ResponseHead build(unsigned status, const std::vector<Step>& steps) {
  ResponseHead head(status);
  for (const Step& s : steps) {
    if (s.erase) {
      head.erase(s.name);
    } else {
      head.set(s.name, s.value);
    }
  }
  return head;
}

TEST(ResponseHead, WireForm) {
  struct Case {
    const char* what;
    unsigned status;
    std::vector<Step> steps;
    std::string want;
  };
  // A code without a phrase gets <unknown-status> here, which is not the placeholder that
  // status_text uses. In the row with content and content-length, setting content again must
  // remove only its own line: 1 goes, 2 stays, 3 is added at the end.
  const std::vector<Case> cases = {
      {"no fields", 200, {}, "HTTP/1.1 200 OK\r\n\r\n"},
      {"a code without a phrase", 999, {}, "HTTP/1.1 999 <unknown-status>\r\n\r\n"},
      {"the longest phrase", 511, {{"a", "1"}},
       "HTTP/1.1 511 Network Authentication Required\r\na: 1\r\n\r\n"},
      {"names in lower case", 404, {{"Content-Type", "text/plain"}},
       "HTTP/1.1 404 Not Found\r\ncontent-type: text/plain\r\n\r\n"},
      {"a name set again takes the new value and moves to the end", 200,
       {{"a", "1"}, {"B", "2"}, {"A", "3"}}, "HTTP/1.1 200 OK\r\nb: 2\r\na: 3\r\n\r\n"},
      {"blanks around a value dropped, inside kept", 200, {{"x", " \t a  b \t"}, {"y", "  "}},
       "HTTP/1.1 200 OK\r\nx: a  b\r\ny: \r\n\r\n"},
      {"erased in the middle", 200, {{"a", "1"}, {"b", "2"}, {"c", "3"}, {"B", "", true}},
       "HTTP/1.1 200 OK\r\na: 1\r\nc: 3\r\n\r\n"},
      {"erasing what is not there changes nothing", 200, {{"a", "1"}, {"ab", "", true}},
       "HTTP/1.1 200 OK\r\na: 1\r\n\r\n"},
      {"a name that is the start of another is not it", 200,
       {{"content", "1"}, {"content-length", "2"}, {"content", "3"}},
       "HTTP/1.1 200 OK\r\ncontent-length: 2\r\ncontent: 3\r\n\r\n"},
      {"everything erased", 204, {{"a", "1"}, {"a", "", true}}, "HTTP/1.1 204 No Content\r\n\r\n"},
  };
  for (const Case& c : cases) {
    ResponseHead head = build(c.status, c.steps);
    EXPECT_EQ(head.wire(), c.want) << c.what;
  }
}

TEST(ResponseHead, LooksNamesUpWithoutRegardToCase) {
  ResponseHead head = build(200, {{"Content-Type", "text/html"}, {"x-a", "1"}, {"X-A", "2"}});
  EXPECT_EQ(head.get("content-type"), "text/html");
  EXPECT_EQ(head.get("CONTENT-TYPE"), "text/html");
  EXPECT_EQ(head.get("x-a"), "2");
  // A shorter and a longer name than the stored one must both miss, so a match on the common start
  // is not enough.
  EXPECT_FALSE(head.get("content").has_value());
  EXPECT_FALSE(head.get("content-type-x").has_value());
  head.erase("X-a");
  EXPECT_FALSE(head.contains("x-a"));
  EXPECT_TRUE(head.contains("content-type"));
}

// A head stays right when changed after it was written, and writing it again gives the same.
TEST(ResponseHead, ChangedAfterItWasWritten) {
  ResponseHead head = build(200, {{"a", "1"}, {"b", "2"}});
  EXPECT_EQ(head.wire(), "HTTP/1.1 200 OK\r\na: 1\r\nb: 2\r\n\r\n");
  EXPECT_EQ(head.wire(), "HTTP/1.1 200 OK\r\na: 1\r\nb: 2\r\n\r\n");
  head.set("A", "3");
  head.result(301);
  // Read before the head is written again, when the status phrase has grown from "OK" to "Moved
  // Permanently" and a has moved behind b.
  EXPECT_EQ(head.get("b"), "2");
  EXPECT_EQ(head.wire(), "HTTP/1.1 301 Moved Permanently\r\nb: 2\r\na: 3\r\n\r\n");
  head.erase("b");
  head.set("c", "4");
  EXPECT_EQ(head.wire(), "HTTP/1.1 301 Moved Permanently\r\na: 3\r\nc: 4\r\n\r\n");
}

// Heads of many names (found through an index past a few) against a plain model of the rule:
// one value per name, in the order each name was last set.
TEST(ResponseHead, ManyNamesFollowTheSameRule) {
  // Compares names exactly, which is enough because the test hands it lower-case names only, even
  // where the head gets capitals.
  struct Model {
    std::vector<std::pair<std::string, std::string>> fields;
    void set(const std::string& name, const std::string& value) {
      // Erasing first is what moves a name that is set again to the end instead of keeping its old
      // place.
      erase(name);
      fields.emplace_back(name, value);
    }
    void erase(const std::string& name) {
      std::erase_if(fields, [&](const auto& f) { return f.first == name; });
    }
    std::string wire() const {
      std::string out = "HTTP/1.1 200 OK\r\n";
      for (const auto& [n, v] : fields) out += n + ": " + v + "\r\n";
      return out + "\r\n";
    }
  };
  for (int names : {3, 16, 17, 40, 2000}) {
    SCOPED_TRACE(names);
    // Built without a status, so the model's fixed "200 OK" line checks the default as well.
    ResponseHead head;
    Model model;
    for (int round = 0; round < 3; ++round) {
      for (int i = 0; i < names; ++i) {
        std::string name = "x-" + std::to_string(i);
        // Different for each round and name, so a stale value shows: with 3 names, name 1 gets 1
        // in the first round and would get 7 in the third.
        std::string value = std::to_string(round * names + i);
        // Every third name of the later rounds set again (in capitals), every fifth erased.
        if (round > 0 && i % 5 == 0) {
          // Five is tested before three, so 0, 15 and 30 are erased, not set. The last round
          // erases the same names again, when they are already gone.
          head.erase("X-" + std::to_string(i));
          model.erase(name);
        } else if (round == 0 || i % 3 == 0) {
          head.set(round == 0 ? name : "X-" + std::to_string(i), value);
          model.set(name, value);
        }
      }
      // Looks up every seventh name while the head has not been written yet. After the second
      // round 0 and 35 must be missing, 7 still has its first value and 21 a new one.
      for (int i = 0; i < names; i += 7) {
        std::string name = "x-" + std::to_string(i);
        auto it = std::find_if(model.fields.begin(), model.fields.end(),
                               [&](const auto& f) { return f.first == name; });
        if (it == model.fields.end()) {
          EXPECT_FALSE(head.get(name).has_value()) << name;
        } else {
          EXPECT_EQ(head.get(name), it->second) << name;
        }
      }
    }
    EXPECT_EQ(head.wire(), model.wire());
  }
}

}  // namespace
