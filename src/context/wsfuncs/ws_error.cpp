// Every failure of a WebSocket socket as the text its host receives: one switch without default,
// so that a failure added to the list shows up here as a warning until it has its text.

#include <fmt/format.h>

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>

#include "context/error.h"
#include "context/error_kind.h"
#include "context/httpfuncs/http_text.h"
#include "context/wsfuncs/ws_failure.h"

namespace sarvik::wsfuncs {
namespace {

std::string protocol(std::string_view cause) {
  return fmt::format("WebSocket protocol error: {}", cause);
}

std::string space(std::string_view cause) { return fmt::format("Space limit exceeded: {}", cause); }

}  // namespace

std::string failure_text(const WsFailure& f) {
  switch (f.kind) {
    case Fail::ConnectionClosed:
      return "Connection closed normally";
    case Fail::AlreadyClosed:
      return "Trying to work with closed connection";
    case Fail::Io:
      return fmt::format("IO error: {}", f.detail);
    case Fail::Tls:
      return fmt::format("TLS error: {}", f.detail);
    case Fail::WriteBufferFull:
      return "Write buffer is full";
    case Fail::Utf8:
      return "UTF-8 encoding error";
    case Fail::AttackAttempt:
      return "Attack attempt detected";
    case Fail::Url:
      return fmt::format("URL error: {}", f.detail);
    case Fail::Http:
      return fmt::format("HTTP error: {}", httpfuncs::status_text(static_cast<unsigned>(f.value)));
    case Fail::HttpFormat:
      return fmt::format("HTTP format error: {}", f.detail);
    case Fail::TimedOut:
      return std::string(kTimedOut);

    case Fail::TooManyHeaders:
      return space("Too many headers");
    case Fail::MessageTooLong:
      return space(fmt::format("Message too long: {} > {}", f.value, f.limit));
    case Fail::PartialBudget:
      return space(fmt::format("Unfinished messages over the budget of {} bytes", f.limit));
    case Fail::OutOfMemory:
      return space("out of memory");

    case Fail::WrongHttpMethod:
      return protocol("Unsupported HTTP method used - only GET is allowed");
    case Fail::WrongHttpVersion:
      return protocol("HTTP version must be 1.1 or higher");
    case Fail::MissingConnectionUpgrade:
      return protocol("No \"Connection: upgrade\" header");
    case Fail::MissingUpgradeWebSocket:
      return protocol("No \"Upgrade: websocket\" header");
    case Fail::MissingSecWebSocketVersion:
      return protocol("No \"Sec-WebSocket-Version: 13\" header");
    case Fail::MissingSecWebSocketKey:
      return protocol("No \"Sec-WebSocket-Key\" header");
    case Fail::SecWebSocketAcceptKeyMismatch:
      return protocol("Key mismatch in \"Sec-WebSocket-Accept\" header");
    case Fail::JunkAfterRequest:
      return protocol("Junk after client request");
    case Fail::InvalidHeader:
      return protocol(fmt::format("Missing, duplicated or incorrect header {}", f.detail));
    case Fail::HandshakeIncomplete:
      return protocol("Handshake not finished");
    case Fail::SendAfterClosing:
      return protocol("Sending after closing is not allowed");
    case Fail::ReceivedAfterClosing:
      return protocol("Remote sent after having closed");
    case Fail::NonZeroReservedBits:
      return protocol("Reserved bits are non-zero");
    case Fail::UnmaskedFrameFromClient:
      return protocol("Received an unmasked frame from client");
    case Fail::MaskedFrameFromServer:
      return protocol("Received a masked frame from server");
    case Fail::FragmentedControlFrame:
      return protocol("Fragmented control frame");
    case Fail::ControlFrameTooBig:
      return protocol("Control frame too big (payload must be 125 bytes or less)");
    case Fail::UnknownControlFrameType:
      return protocol(fmt::format("Unknown control frame type: {}", f.value));
    case Fail::UnknownDataFrameType:
      return protocol(fmt::format("Unknown data frame type: {}", f.value));
    case Fail::UnexpectedContinueFrame:
      return protocol("Continue frame but nothing to continue");
    case Fail::ExpectedFragment:
      return protocol(fmt::format("While waiting for more fragments received: {}", f.detail));
    case Fail::ResetWithoutClosingHandshake:
      return protocol("Connection reset without closing handshake");
    case Fail::InvalidOpcode:
      return protocol(fmt::format("Encountered invalid opcode: {}", f.value));
    case Fail::InvalidCloseSequence:
      return protocol("Invalid close sequence");
    case Fail::HttpParse:
      return protocol(f.detail);
  }
  return protocol(f.detail);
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
