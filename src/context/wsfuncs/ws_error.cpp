// Every failure of a WebSocket socket as the text its host receives, from one table with a row
// for each kind of failure; the build checks that no kind is left without its row.

#include <fmt/format.h>

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <iterator>

#include "context/error.h"
#include "context/error_kind.h"
#include "context/httpfuncs/http_text.h"
#include "context/wsfuncs/ws_failure.h"

namespace sarvik::wsfuncs {
namespace {

// A failure's text as a pattern: {detail}, {value} and {limit} are the failure's fields, {status}
// the HTTP status line of its value. One row for each kind, in the order of Fail.
struct FailText {
  Fail kind;
  std::string_view pattern;
};

constexpr FailText kTexts[] = {
    {Fail::ConnectionClosed, "Connection closed normally"},
    {Fail::AlreadyClosed, "Trying to work with closed connection"},
    {Fail::Io, "IO error: {detail}"},
    {Fail::Tls, "TLS error: {detail}"},
    {Fail::WriteBufferFull, "Write buffer is full"},
    {Fail::Utf8, "UTF-8 encoding error"},
    {Fail::AttackAttempt, "Attack attempt detected"},
    {Fail::Url, "URL error: {detail}"},
    {Fail::Http, "HTTP error: {status}"},
    {Fail::HttpFormat, "HTTP format error: {detail}"},
    {Fail::TimedOut, kTimedOut},

    {Fail::TooManyHeaders, "Too many headers"},
    {Fail::MessageTooLong, "Message too long: {value} > {limit}"},
    {Fail::PartialBudget, "Unfinished messages over the budget of {limit} bytes"},
    {Fail::OutOfMemory, "out of memory"},

    {Fail::WrongHttpMethod, "Unsupported HTTP method used - only GET is allowed"},
    {Fail::WrongHttpVersion, "HTTP version must be 1.1 or higher"},
    {Fail::MissingConnectionUpgrade, "No \"Connection: upgrade\" header"},
    {Fail::MissingUpgradeWebSocket, "No \"Upgrade: websocket\" header"},
    {Fail::MissingSecWebSocketVersion, "No \"Sec-WebSocket-Version: 13\" header"},
    {Fail::MissingSecWebSocketKey, "No \"Sec-WebSocket-Key\" header"},
    {Fail::SecWebSocketAcceptKeyMismatch, "Key mismatch in \"Sec-WebSocket-Accept\" header"},
    {Fail::JunkAfterRequest, "Junk after client request"},
    {Fail::InvalidHeader, "Missing, duplicated or incorrect header {detail}"},
    {Fail::HandshakeIncomplete, "Handshake not finished"},
    {Fail::SendAfterClosing, "Sending after closing is not allowed"},
    {Fail::ReceivedAfterClosing, "Remote sent after having closed"},
    {Fail::NonZeroReservedBits, "Reserved bits are non-zero"},
    {Fail::UnmaskedFrameFromClient, "Received an unmasked frame from client"},
    {Fail::MaskedFrameFromServer, "Received a masked frame from server"},
    {Fail::FragmentedControlFrame, "Fragmented control frame"},
    {Fail::ControlFrameTooBig, "Control frame too big (payload must be 125 bytes or less)"},
    {Fail::UnknownControlFrameType, "Unknown control frame type: {value}"},
    {Fail::UnknownDataFrameType, "Unknown data frame type: {value}"},
    {Fail::UnexpectedContinueFrame, "Continue frame but nothing to continue"},
    {Fail::ExpectedFragment, "While waiting for more fragments received: {detail}"},
    {Fail::ResetWithoutClosingHandshake, "Connection reset without closing handshake"},
    {Fail::InvalidOpcode, "Encountered invalid opcode: {value}"},
    {Fail::InvalidCloseSequence, "Invalid close sequence"},
    {Fail::CompressedData, "Invalid compressed data: {detail}"},
    {Fail::HttpParse, "{detail}"},
};

// Each kind finds its row by index.
consteval bool rows_in_order() {
  if (std::size(kTexts) != static_cast<std::size_t>(Fail::HttpParse) + 1) return false;
  for (std::size_t i = 0; i < std::size(kTexts); ++i) {
    if (static_cast<std::size_t>(kTexts[i].kind) != i) return false;
  }
  return true;
}
static_assert(rows_in_order());

// Each group of kinds in Fail has its prefix.
constexpr std::string_view prefix_text(Fail kind) {
  if (kind >= Fail::WrongHttpMethod) return "WebSocket protocol error: ";
  if (kind >= Fail::TooManyHeaders) return "Space limit exceeded: ";
  return "";
}

}  // namespace

std::string failure_text(const WsFailure& f) {
  // A kind out of range reads as a parser failure: the protocol prefix and its detail.
  auto i = static_cast<std::size_t>(f.kind);
  const FailText& row =
      kTexts[i < std::size(kTexts) ? i : static_cast<std::size_t>(Fail::HttpParse)];
  std::string status;
  if (row.kind == Fail::Http) status = httpfuncs::status_text(static_cast<unsigned>(f.value));
  std::string text(prefix_text(row.kind));
  fmt::format_to(std::back_inserter(text), fmt::runtime(row.pattern), fmt::arg("detail", f.detail),
                 fmt::arg("value", f.value), fmt::arg("limit", f.limit),
                 fmt::arg("status", status));
  return text;
}

WsFailure stream_failure(const boost::system::error_code& ec, Fail at_end) {
  // A TLS stream that ends without close_notify is the same end as a plain one.
  if (ec == boost::asio::error::eof || ec == boost::asio::ssl::error::stream_truncated) {
    return {at_end};
  }
  if (ec.category() == boost::asio::error::get_ssl_category() ||
      ec.category() == boost::asio::ssl::error::get_stream_category()) {
    return tls_failure(ec.message());
  }
  return io_failure(error_text(ec));
}

}  // namespace sarvik::wsfuncs
