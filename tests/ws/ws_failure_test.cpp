// The text a host receives for each kind of WebSocket failure, with its fields filled in.

#include "context/wsfuncs/ws_failure.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

namespace ws = sarvik::wsfuncs;
using ws::Fail;

TEST(WsFailure, EachKindReadsAsItsFixedText) {
  struct Case {
    // Filled in by position: the kind, a text, then up to two numbers. Fields left out do not
    // matter to the kinds that do not use them.
    ws::WsFailure failure;
    std::string text;
  };
  // Protocol errors and exceeded limits each share a prefix; the other kinds carry their whole
  // text in the table.
  const std::string p = "WebSocket protocol error: ";
  const std::string s = "Space limit exceeded: ";
  // The numbers mean different things by kind. For Http the first is the status code, and 404 also
  // brings in the phrase "Not Found". For MessageTooLong the size comes first and the limit
  // second, so 70000 and 65536 read "70000 > 65536". PartialBudget uses only the second, so its
  // first is a plain 0. Texts with braces are there because they must come out unchanged and never
  // be taken for format placeholders.
  const Case cases[] = {
      {{Fail::ConnectionClosed}, "Connection closed normally"},
      {{Fail::AlreadyClosed}, "Trying to work with closed connection"},
      {{Fail::Io, "Connection reset by peer"}, "IO error: Connection reset by peer"},
      {{Fail::Tls, "certificate verify failed"}, "TLS error: certificate verify failed"},
      {{Fail::WriteBufferFull}, "Write buffer is full"},
      {{Fail::Utf8}, "UTF-8 encoding error"},
      {{Fail::AttackAttempt}, "Attack attempt detected"},
      {{Fail::Url, "invalid port number"}, "URL error: invalid port number"},
      {{Fail::Http, "", 404}, "HTTP error: 404 Not Found"},
      {{Fail::HttpFormat, "bad {braces}"}, "HTTP format error: bad {braces}"},
      {{Fail::TimedOut}, "Timed out"},
      {{Fail::TooManyHeaders}, s + "Too many headers"},
      {{Fail::MessageTooLong, "", 70000, 65536}, s + "Message too long: 70000 > 65536"},
      {{Fail::PartialBudget, "", 0, 1024}, s + "Unfinished messages over the budget of 1024 bytes"},
      {{Fail::OutOfMemory}, s + "out of memory"},
      {{Fail::WrongHttpMethod}, p + "Unsupported HTTP method used - only GET is allowed"},
      {{Fail::WrongHttpVersion}, p + "HTTP version must be 1.1 or higher"},
      {{Fail::MissingConnectionUpgrade}, p + "No \"Connection: upgrade\" header"},
      {{Fail::MissingUpgradeWebSocket}, p + "No \"Upgrade: websocket\" header"},
      {{Fail::MissingSecWebSocketVersion}, p + "No \"Sec-WebSocket-Version: 13\" header"},
      {{Fail::MissingSecWebSocketKey}, p + "No \"Sec-WebSocket-Key\" header"},
      {{Fail::SecWebSocketAcceptKeyMismatch},
       p + "Key mismatch in \"Sec-WebSocket-Accept\" header"},
      {{Fail::JunkAfterRequest}, p + "Junk after client request"},
      {{Fail::InvalidHeader, "Sec-WebSocket-Extensions"},
       p + "Missing, duplicated or incorrect header Sec-WebSocket-Extensions"},
      {{Fail::HandshakeIncomplete}, p + "Handshake not finished"},
      {{Fail::SendAfterClosing}, p + "Sending after closing is not allowed"},
      {{Fail::ReceivedAfterClosing}, p + "Remote sent after having closed"},
      {{Fail::NonZeroReservedBits}, p + "Reserved bits are non-zero"},
      {{Fail::UnmaskedFrameFromClient}, p + "Received an unmasked frame from client"},
      {{Fail::MaskedFrameFromServer}, p + "Received a masked frame from server"},
      {{Fail::FragmentedControlFrame}, p + "Fragmented control frame"},
      {{Fail::ControlFrameTooBig}, p + "Control frame too big (payload must be 125 bytes or less)"},
      {{Fail::UnknownControlFrameType, "", 11}, p + "Unknown control frame type: 11"},
      {{Fail::UnknownDataFrameType, "", 3}, p + "Unknown data frame type: 3"},
      {{Fail::UnexpectedContinueFrame}, p + "Continue frame but nothing to continue"},
      {{Fail::ExpectedFragment, "TEXT"}, p + "While waiting for more fragments received: TEXT"},
      {{Fail::ResetWithoutClosingHandshake}, p + "Connection reset without closing handshake"},
      {{Fail::InvalidOpcode, "", 15}, p + "Encountered invalid opcode: 15"},
      {{Fail::InvalidCloseSequence}, p + "Invalid close sequence"},
      {{Fail::CompressedData, "invalid distance too far back"},
       p + "Invalid compressed data: invalid distance too far back"},
      // The parser's own words, which may hold braces of their own.
      {{Fail::HttpParse, "bad method {}"}, p + "bad method {}"},
  };
  // Gathers the kinds that had a case, for the completeness check after the loop.
  std::set<Fail> seen;
  for (const Case& c : cases) {
    // An EXPECT, so that one wrong text does not hide the others or leave seen half filled, which
    // would report kinds as missing that do have a case.
    EXPECT_EQ(ws::failure_text(c.failure), c.text);
    seen.insert(c.failure.kind);
  }
  // Every kind from the first to the last has its case above.
  for (int k = 0; k <= static_cast<int>(Fail::HttpParse); ++k) {
    // Relies on the enumerators being consecutive from 0 with HttpParse as the last. A new kind
    // added before HttpParse fails here until it gets a case; one added after it would go
    // unnoticed, so the bound in the loop has to move along with the enum.
    EXPECT_TRUE(seen.count(static_cast<Fail>(k))) << "no case for kind " << k;
  }
}

}  // namespace
