#pragma once
// Bytes on the wire for raw-socket peers: WebSocket handshakes and frames built by hand (so that
// they can be wrong on purpose), a reader for the frames a server sends, and a reader for HTTP
// responses. No GoogleTest here: the fuzz targets use these too.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "context/wsfuncs/ws_codec.h"

namespace sarvik::test {

// A client's opening handshake for `path` with a fixed key, and the answer's Sec-WebSocket-Accept
// for that key.
// `extra`: more header lines, each ending in "\r\n".
std::string ws_handshake_request(std::string_view path = "/", std::string_view host = "127.0.0.1",
                                 std::string_view extra = "");
inline constexpr std::string_view kWsAccept = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";
// The Sec-WebSocket-Accept value for any key (SHA-1 and base64 by OpenSSL), for raw servers.
std::string ws_accept(std::string_view key);
// The Sec-WebSocket-Key of a request head; empty when it has none.
std::string ws_key(std::string_view request);

// Frame opcodes (kText, kClose, ...) as the library names them.
using enum wsfuncs::Opcode;

struct Frame {
  std::uint8_t opcode = kBinary;
  std::string payload;
  bool fin = true;
  std::uint8_t rsv = 0;  // the three reserved bits, 0..7
  bool masked = true;
  std::uint32_t mask = 0x37fa213d;
  // Forces the length field's form: 0 = shortest, 126 = 16-bit, 127 = 64-bit.
  int length_form = 0;
  // Announces this length instead of the payload's own (the payload is still what is sent).
  std::optional<std::uint64_t> announced_length;
};

std::string encode(const Frame& f);
// A close frame's payload: the code in network order and the reason.
std::string close_payload(std::uint16_t code, std::string_view reason = "");

// Frames as a server sent them, in order. `complete` is false when the bytes end inside a frame;
// `well_formed` is false when a frame is masked or has reserved bits set.
struct ServerFrames {
  std::vector<Frame> frames;
  std::size_t consumed = 0;
  bool complete = true;
  bool well_formed = true;
};
ServerFrames decode_server_frames(std::string_view bytes);
// How many whole frames stand at the start of `bytes`, read from their heads alone: cheap
// enough to ask again of a buffer that grows by small reads.
std::size_t whole_frames(std::string_view bytes);

// The end of an HTTP head ("\r\n\r\n") in `bytes`, past it; npos when not there yet.
std::size_t head_end(std::string_view bytes);

// One response as a client received it; header names exactly as they came.
struct Response {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // The first value of a header, by its name in any case.
  std::optional<std::string> header(std::string_view name) const;
  // How many times a header came.
  int count(std::string_view name) const;
};
// The complete responses at the start of `bytes`, in order: bodies framed by content-length or
// chunked (an answer that would end only with the connection does not count as complete); none
// for 1xx, 204 and 304, nor for response i when head[i] says it answers a HEAD request. Parsing
// stops at the first incomplete or malformed response, and *rest (if given) receives the bytes
// from there on.
std::vector<Response> parse_responses(std::string_view bytes, const std::vector<bool>& head = {},
                                      std::string* rest = nullptr);
// The body of the one response in `responses`; nullopt when there is not exactly one.
std::optional<std::string> only_body(const std::vector<Response>& responses);

}  // namespace sarvik::test
