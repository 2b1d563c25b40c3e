// Every failure of a WebSocket socket as the text its host receives, from one table with a row
// for each kind of failure; the build checks that no kind is left without its row.

#include <fmt/format.h>

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <iterator>

#include "context/enum_table.h"
#include "context/error.h"
#include "context/error_kind.h"
#include "context/httpfuncs/http_text.h"
#include "context/wsfuncs/ws_failure.h"

namespace sarvik::wsfuncs {
namespace {

// The group a text belongs to, which comes before it.
enum class Prefix : std::uint8_t { None, SpaceLimit, Protocol };

// A failure's text as a pattern: {detail}, {value} and {limit} are the failure's fields, {status}
// the HTTP status line of its value.
struct FailText {
  Fail kind;
  Prefix prefix;
  std::string_view pattern;
};

constexpr FailText kTexts[] = {
    {Fail::ConnectionClosed, Prefix::None, "Connection closed normally"},
    {Fail::AlreadyClosed, Prefix::None, "Trying to work with closed connection"},
    {Fail::Io, Prefix::None, "IO error: {detail}"},
    {Fail::Tls, Prefix::None, "TLS error: {detail}"},
    {Fail::WriteBufferFull, Prefix::None, "Write buffer is full"},
    {Fail::Utf8, Prefix::None, "UTF-8 encoding error"},
    {Fail::AttackAttempt, Prefix::None, "Attack attempt detected"},
    {Fail::Url, Prefix::None, "URL error: {detail}"},
    {Fail::Http, Prefix::None, "HTTP error: {status}"},
    {Fail::HttpFormat, Prefix::None, "HTTP format error: {detail}"},
    {Fail::TimedOut, Prefix::None, kTimedOut},

    {Fail::TooManyHeaders, Prefix::SpaceLimit, "Too many headers"},
    {Fail::MessageTooLong, Prefix::SpaceLimit, "Message too long: {value} > {limit}"},
    {Fail::PartialBudget, Prefix::SpaceLimit,
     "Unfinished messages over the budget of {limit} bytes"},
    {Fail::OutOfMemory, Prefix::SpaceLimit, "out of memory"},

    {Fail::WrongHttpMethod, Prefix::Protocol, "Unsupported HTTP method used - only GET is allowed"},
    {Fail::WrongHttpVersion, Prefix::Protocol, "HTTP version must be 1.1 or higher"},
    {Fail::MissingConnectionUpgrade, Prefix::Protocol, "No \"Connection: upgrade\" header"},
    {Fail::MissingUpgradeWebSocket, Prefix::Protocol, "No \"Upgrade: websocket\" header"},
    {Fail::MissingSecWebSocketVersion, Prefix::Protocol, "No \"Sec-WebSocket-Version: 13\" header"},
    {Fail::MissingSecWebSocketKey, Prefix::Protocol, "No \"Sec-WebSocket-Key\" header"},
    {Fail::SecWebSocketAcceptKeyMismatch, Prefix::Protocol,
     "Key mismatch in \"Sec-WebSocket-Accept\" header"},
    {Fail::JunkAfterRequest, Prefix::Protocol, "Junk after client request"},
    {Fail::InvalidHeader, Prefix::Protocol, "Missing, duplicated or incorrect header {detail}"},
    {Fail::HandshakeIncomplete, Prefix::Protocol, "Handshake not finished"},
    {Fail::SendAfterClosing, Prefix::Protocol, "Sending after closing is not allowed"},
    {Fail::ReceivedAfterClosing, Prefix::Protocol, "Remote sent after having closed"},
    {Fail::NonZeroReservedBits, Prefix::Protocol, "Reserved bits are non-zero"},
    {Fail::UnmaskedFrameFromClient, Prefix::Protocol, "Received an unmasked frame from client"},
    {Fail::MaskedFrameFromServer, Prefix::Protocol, "Received a masked frame from server"},
    {Fail::FragmentedControlFrame, Prefix::Protocol, "Fragmented control frame"},
    {Fail::ControlFrameTooBig, Prefix::Protocol,
     "Control frame too big (payload must be 125 bytes or less)"},
    {Fail::UnknownControlFrameType, Prefix::Protocol, "Unknown control frame type: {value}"},
    {Fail::UnknownDataFrameType, Prefix::Protocol, "Unknown data frame type: {value}"},
    {Fail::UnexpectedContinueFrame, Prefix::Protocol, "Continue frame but nothing to continue"},
    {Fail::ExpectedFragment, Prefix::Protocol,
     "While waiting for more fragments received: {detail}"},
    {Fail::ResetWithoutClosingHandshake, Prefix::Protocol,
     "Connection reset without closing handshake"},
    {Fail::InvalidOpcode, Prefix::Protocol, "Encountered invalid opcode: {value}"},
    {Fail::InvalidCloseSequence, Prefix::Protocol, "Invalid close sequence"},
    {Fail::CompressedData, Prefix::Protocol, "Invalid compressed data: {detail}"},
    {Fail::HttpParse, Prefix::Protocol, "{detail}"},
};
static_assert(rows_cover(kTexts, Fail::HttpParse));

constexpr std::string_view prefix_text(Prefix prefix) {
  switch (prefix) {
    case Prefix::None:
      return "";
    case Prefix::SpaceLimit:
      return "Space limit exceeded: ";
    case Prefix::Protocol:
      return "WebSocket protocol error: ";
  }
  return "";
}

}  // namespace

std::string failure_text(const WsFailure& f) {
  const FailText* row = row_of(kTexts, f.kind);
  if (row == nullptr) return fmt::format("WebSocket protocol error: {}", f.detail);
  std::string status;
  if (f.kind == Fail::Http) status = httpfuncs::status_text(static_cast<unsigned>(f.value));
  std::string text(prefix_text(row->prefix));
  fmt::format_to(std::back_inserter(text), fmt::runtime(row->pattern), fmt::arg("detail", f.detail),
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
