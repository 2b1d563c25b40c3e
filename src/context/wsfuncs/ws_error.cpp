// Every failure of a WebSocket socket, as the text its host receives. One switch per error
// family, without default, so that a code added to Beast shows up here as a warning.

#include <fmt/format.h>

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/websocket/error.hpp>

#include "context/error.h"
#include "context/wsfuncs/wsfuncs.h"

namespace sarvik::wsfuncs {
namespace {

namespace websocket = boost::beast::websocket;
namespace http = boost::beast::http;
using boost::system::error_code;

std::string protocol(std::string_view cause) { return protocol_error_text(cause); }

std::string space(std::string_view cause) { return fmt::format("Space limit exceeded: {}", cause); }

std::string missing_header(std::string_view name) {
  return protocol(fmt::format("Missing, duplicated or incorrect header {}", name));
}

std::string websocket_text(websocket::error e, const error_code& ec, unsigned http_status) {
  switch (e) {
    case websocket::error::closed:
      return "Connection closed normally";
    case websocket::error::unused1:
    case websocket::error::unused2:
    case websocket::error::partial_deflate_block:  // compression is never negotiated
      return protocol(ec.message());
    case websocket::error::buffer_overflow:
      return space(ec.message());
    case websocket::error::message_too_big:
      // Beast rejects the frame by its header and does not report the length it announced.
      return space(fmt::format("Message too long: more than {} bytes", kMessageMax));
    case websocket::error::bad_http_version:
      return protocol("HTTP version must be 1.1 or higher");
    case websocket::error::bad_method:
      return protocol("Unsupported HTTP method used - only GET is allowed");
    case websocket::error::no_host:
      return missing_header("Host");
    case websocket::error::no_connection:
    case websocket::error::no_connection_upgrade:
      return protocol("No \"Connection: upgrade\" header");
    case websocket::error::no_upgrade:
    case websocket::error::no_upgrade_websocket:
      return protocol("No \"Upgrade: websocket\" header");
    case websocket::error::no_sec_key:
      return protocol("No \"Sec-WebSocket-Key\" header");
    case websocket::error::bad_sec_key:
      return missing_header("Sec-WebSocket-Key");
    case websocket::error::no_sec_version:
    case websocket::error::bad_sec_version:
      return protocol("No \"Sec-WebSocket-Version: 13\" header");
    case websocket::error::no_sec_accept:
      return missing_header("Sec-WebSocket-Accept");
    case websocket::error::bad_sec_accept:
      return protocol("Key mismatch in \"Sec-WebSocket-Accept\" header");
    case websocket::error::upgrade_declined:
      return http_status_error_text(http_status);
    case websocket::error::bad_opcode:
      // Beast does not say which opcode it met.
      return protocol("Encountered invalid opcode: reserved opcode");
    case websocket::error::bad_data_frame:
      return protocol("While waiting for more fragments received: a new data frame");
    case websocket::error::bad_continuation:
      return protocol("Continue frame but nothing to continue");
    case websocket::error::bad_reserved_bits:
      return protocol("Reserved bits are non-zero");
    case websocket::error::bad_control_fragment:
      return protocol("Fragmented control frame");
    case websocket::error::bad_control_size:
      return protocol("Control frame too big (payload must be 125 bytes or less)");
    case websocket::error::bad_unmasked_frame:
      return protocol("Received an unmasked frame from client");
    case websocket::error::bad_masked_frame:
      return protocol("Received a masked frame from server");
    case websocket::error::bad_size:
      return protocol("Frame length not in its shortest form");
    case websocket::error::bad_frame_payload:
    case websocket::error::bad_close_payload:
      return "UTF-8 encoding error";
    case websocket::error::bad_close_code:
    case websocket::error::bad_close_size:
      return protocol("Invalid close sequence");
  }
  return protocol(ec.message());
}

std::string http_text(http::error e, const error_code& ec) {
  switch (e) {
    case http::error::end_of_stream:
    case http::error::partial_message:
      return protocol("Handshake not finished");
    case http::error::header_limit:
    case http::error::buffer_overflow:
      // The handshake head did not fit the protocol layer's buffer.
      return space("Too many headers");
    case http::error::body_limit:
      return space(ec.message());
    case http::error::need_more:
    case http::error::unexpected_body:
    case http::error::need_buffer:
    case http::error::end_of_chunk:
    case http::error::bad_alloc:
    case http::error::bad_line_ending:
    case http::error::bad_method:
    case http::error::bad_target:
    case http::error::bad_version:
    case http::error::bad_status:
    case http::error::bad_reason:
    case http::error::bad_field:
    case http::error::bad_value:
    case http::error::bad_content_length:
    case http::error::bad_transfer_encoding:
    case http::error::bad_chunk:
    case http::error::bad_chunk_extension:
    case http::error::bad_obs_fold:
    case http::error::multiple_content_length:
    case http::error::stale_parser:
    case http::error::short_read:
      return fmt::format("HTTP format error: {}", ec.message());
  }
  return fmt::format("HTTP format error: {}", ec.message());
}

bool is_tls(const error_code& ec) {
  return ec.category() == boost::asio::error::get_ssl_category() ||
         ec.category() == boost::asio::ssl::error::get_stream_category();
}

}  // namespace

std::string ws_error_text(const error_code& ec, unsigned http_status) {
  if (ec.category() == websocket::make_error_code(websocket::error::closed).category()) {
    return websocket_text(static_cast<websocket::error>(ec.value()), ec, http_status);
  }
  if (ec.category() == http::make_error_code(http::error::end_of_stream).category()) {
    return http_text(static_cast<http::error>(ec.value()), ec);
  }
  if (is_tls(ec)) return tls_error_text(ec.message());
  if (ec == boost::asio::error::eof) return protocol("Connection reset without closing handshake");
  return io_error_text(error_text(ec));
}

std::string ws_read_error_text(const error_code& ec) {
  if (ec == boost::asio::ssl::error::stream_truncated) {
    return protocol("Connection reset without closing handshake");
  }
  return ws_error_text(ec);
}

std::string http_status_error_text(unsigned status) {
  auto reason = http::obsolete_reason(http::int_to_status(status));
  if (http::int_to_status(status) == http::status::unknown) reason = "<unknown status code>";
  return fmt::format("HTTP error: {} {}", status, std::string_view(reason.data(), reason.size()));
}

std::string protocol_error_text(std::string_view cause) {
  return fmt::format("WebSocket protocol error: {}", cause);
}
std::string io_error_text(std::string_view cause) { return fmt::format("IO error: {}", cause); }
std::string url_error_text(std::string_view cause) { return fmt::format("URL error: {}", cause); }
std::string tls_error_text(std::string_view cause) { return fmt::format("TLS error: {}", cause); }


}  // namespace sarvik::wsfuncs
