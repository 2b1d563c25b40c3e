/*
 * Builds and takes apart the raw bytes of WebSocket and HTTP/1.1 exchanges. The opening handshake
 * goes out as text and its accept value is computed from the key, while encode turns a Frame into
 * wire bytes, including deliberately inconsistent ones. decode_server_frames and whole_frames both
 * walk a buffer through frame_head and stop at the first frame that has not fully arrived.
 * parse_responses does the same for HTTP responses with Beast's parser, handing back the unparsed
 * tail.
 */
#include "support/wire.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <boost/beast/core/string.hpp>
#include <boost/beast/http.hpp>

namespace sarvik::test {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

}  // namespace

std::string ws_handshake_request(std::string_view path, std::string_view host,
                                 std::string_view extra) {
  std::string r = "GET " + std::string(path) + " HTTP/1.1\r\nHost: " + std::string(host) + "\r\n";
  r += "Upgrade: websocket\r\nConnection: Upgrade\r\n";
  r += "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";
  // Each header line in `extra` must bring its own CRLF, since only the blank line that ends the
  // head follows.
  r += extra;
  r += "\r\n";
  return r;
}

std::string ws_accept(std::string_view key) {
  std::string text(key);
  text += "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  unsigned char out[64];
  // The 20 digest bytes become 28 base64 characters; EVP_EncodeBlock also writes a NUL, which its
  // return value leaves out.
  int n = EVP_EncodeBlock(out, digest, SHA_DIGEST_LENGTH);
  return std::string(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
}

std::string ws_key(std::string_view request) {
  constexpr std::string_view field = "Sec-WebSocket-Key: ";
  auto at = request.find(field);
  if (at == std::string_view::npos) return "";
  at += field.size();
  // Without a closing CRLF the count stays larger than what is left, and substr cuts it to the end
  // of the request.
  return std::string(trim(request.substr(at, request.find("\r\n", at) - at)));
}

namespace {

// XORs `n` bytes with the repeated key, a byte at a time: a reference written apart from the
// library's word-wide masking. The buffer is the caller's own, so ThreadSanitizer's check of each
// access is left out: with it, payloads of tens of MiB took tens of seconds.
#if defined(__SANITIZE_THREAD__) || defined(__clang__)
__attribute__((no_sanitize("thread")))
#endif
void mask_in_place(char* p, std::size_t n, const std::uint8_t key[4]) {
  for (std::size_t i = 0; i < n; ++i)
    p[i] = static_cast<char>(p[i] ^ static_cast<char>(key[i % 4]));
}

}  // namespace

std::string encode(const Frame& f) {
  std::string out;
  // 14 is the largest head: 2 fixed bytes, 8 of extended length and 4 of mask key.
  out.reserve(14 + f.payload.size());
  out += static_cast<char>((f.fin ? 0x80 : 0) | ((f.rsv & 7) << 4) | (f.opcode & 0x0f));
  // An announced length changes only the head; the real payload is still appended whole, so the
  // two can disagree on purpose.
  std::uint64_t len = f.announced_length.value_or(f.payload.size());
  int form = f.length_form;
  // Form 0 picks the shortest encoding: 125 fits the second byte, 126 to 65535 take two more
  // bytes, 65536 takes eight. A form set by the caller is kept even if a shorter one would do.
  if (form == 0) form = len < 126 ? 0 : (len <= 0xffff ? 126 : 127);
  std::uint8_t mask_bit = f.masked ? 0x80 : 0;
  if (form == 0) {
    out += static_cast<char>(mask_bit | static_cast<std::uint8_t>(len));
  } else if (form == 126) {
    out += static_cast<char>(mask_bit | 126);
    out += static_cast<char>((len >> 8) & 0xff);
    out += static_cast<char>(len & 0xff);
  } else {
    out += static_cast<char>(mask_bit | 127);
    for (int i = 7; i >= 0; --i) out += static_cast<char>((len >> (8 * i)) & 0xff);
  }
  // The key goes out high byte first: mask 0x01020304 gives the bytes 1, 2, 3, 4.
  std::uint8_t key[4] = {static_cast<std::uint8_t>(f.mask >> 24),
                         static_cast<std::uint8_t>(f.mask >> 16),
                         static_cast<std::uint8_t>(f.mask >> 8), static_cast<std::uint8_t>(f.mask)};
  if (f.masked) out.append(reinterpret_cast<const char*>(key), 4);
  const std::size_t start = out.size();
  out += f.payload;
  if (f.masked) mask_in_place(out.data() + start, f.payload.size(), key);
  return out;
}

std::string close_payload(std::uint16_t code, std::string_view reason) {
  // The code goes in network byte order: 1000 (0x03e8) becomes 03 e8.
  std::string p;
  p += static_cast<char>(code >> 8);
  p += static_cast<char>(code & 0xff);
  p += reason;
  return p;
}

namespace {

// The head of the frame at `at`: how many bytes it takes (mask key included) and the payload's
// length; nullopt when the bytes end inside it.
struct FrameHead {
  std::size_t size;
  std::uint64_t payload;
};
// `at` must not lie past the end, or the unsigned subtraction wraps. For 81 7e 01 00 the marker
// 126 asks for 2 more length bytes, giving size 4 and payload 256.
std::optional<FrameHead> frame_head(std::string_view bytes, std::size_t at) {
  auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[at + i]); };
  if (bytes.size() - at < 2) return std::nullopt;
  std::uint64_t len = byte(1) & 0x7f;
  std::size_t extra = len == 126 ? 2 : (len == 127 ? 8 : 0);
  std::size_t size = 2 + extra + ((byte(1) & 0x80) != 0 ? 4 : 0);
  if (bytes.size() - at < size) return std::nullopt;
  if (extra != 0) {
    len = 0;
    for (std::size_t i = 0; i < extra; ++i) len = (len << 8) | byte(2 + i);
  }
  return FrameHead{size, len};
}

}  // namespace

ServerFrames decode_server_frames(std::string_view bytes) {
  ServerFrames out;
  std::size_t at = 0;
  auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[i]); };
  while (at < bytes.size()) {
    std::optional<FrameHead> head = frame_head(bytes, at);
    // Subtracting the head, which frame_head has shown to fit, avoids a sum that a length near
    // 2^64 would overflow.
    if (!head || bytes.size() - at - head->size < head->payload) {
      out.complete = false;
      break;
    }
    Frame f;
    f.fin = (byte(at) & 0x80) != 0;
    f.rsv = (byte(at) >> 4) & 7;
    f.opcode = byte(at) & 0x0f;
    f.masked = (byte(at + 1) & 0x80) != 0;
    const std::size_t pos = at + head->size;
    f.payload.assign(bytes.substr(pos, head->payload));
    if (f.masked) {
      // The mask key is the last four bytes of the head, whichever length form came before it.
      const std::size_t key = pos - 4;
      for (std::size_t i = 0; i < f.payload.size(); ++i)
        f.payload[i] ^= static_cast<char>(byte(key + i % 4));
    }
    // A server must not mask, and reserved bits need a negotiated extension; such a frame is still
    // decoded and kept, only the flag drops.
    if (f.masked || f.rsv != 0) out.well_formed = false;
    at = pos + head->payload;
    out.frames.push_back(std::move(f));
  }
  // On an incomplete frame this is where that frame starts, so the bytes from here on can be
  // decoded again once more arrive.
  out.consumed = at;
  return out;
}

std::size_t whole_frames(std::string_view bytes) {
  std::size_t count = 0;
  for (std::size_t at = 0;; ++count) {
    std::optional<FrameHead> head = frame_head(bytes, at);
    // At the exact end frame_head finds fewer than 2 bytes, which ends the loop.
    if (!head || bytes.size() - at - head->size < head->payload) return count;
    at += head->size + head->payload;
  }
}

std::size_t head_end(std::string_view bytes) {
  std::size_t p = bytes.find("\r\n\r\n");
  // npos is passed on untouched, since adding 4 would wrap it to 3.
  return p == std::string_view::npos ? std::string_view::npos : p + 4;
}

std::optional<std::string> Response::header(std::string_view name) const {
  // The first match wins, ignoring case; count tells whether a name is repeated.
  for (const auto& [n, v] : headers) {
    if (boost::beast::iequals(n, name)) return v;
  }
  return std::nullopt;
}

int Response::count(std::string_view name) const {
  int c = 0;
  for (const auto& h : headers) c += boost::beast::iequals(h.first, name) ? 1 : 0;
  return c;
}

std::vector<Response> parse_responses(std::string_view bytes, const std::vector<bool>& head,
                                      std::string* rest) {
  namespace http = boost::beast::http;
  std::vector<Response> out;
  while (!bytes.empty()) {
    std::string_view left = bytes;
    http::response_parser<http::string_body> parser;
    parser.body_limit(boost::none);
    parser.header_limit(16 * 1024 * 1024);
    // `head` says, by position, which responses answer HEAD requests: their Content-Length
    // announces a body that never comes. Positions past its end count as ordinary.
    if (out.size() < head.size() && head[out.size()]) parser.skip(true);
    boost::system::error_code ec;
    // Feeds the parser until `enough` holds, the bytes run out or they are malformed.
    auto feed = [&](auto enough) {
      while (!enough() && !left.empty()) {
        std::size_t used = parser.put(boost::asio::buffer(left.data(), left.size()), ec);
        left.remove_prefix(used);
        // Needing more input is no failure, so the error is cleared and the callers check how far
        // the parser got. Returning when nothing was consumed keeps the loop from spinning on the
        // same bytes.
        if (ec == http::error::need_more) {
          ec = {};
          if (used == 0) return;
          continue;
        }
        if (ec) return;
      }
    };
    // The head first: a body that has not fully arrived is not parsed (callers parse a growing
    // buffer again and again).
    parser.eager(false);
    feed([&] { return parser.is_header_done(); });
    if (ec || !parser.is_header_done()) break;
    // A response without a body is already done here, so its Content-Length does not hold it back.
    // Chunked bodies have no length to compare and go on to the parser.
    if (!parser.is_done() && parser.content_length() && left.size() < *parser.content_length()) {
      break;
    }
    parser.eager(true);
    feed([&] { return parser.is_done(); });
    // With no end of stream reported to the parser, a body delimited only by the connection's
    // close never becomes done and stays in `rest`.
    if (ec || !parser.is_done()) break;
    Response r;
    r.status = static_cast<int>(parser.get().result_int());
    for (const auto& f : parser.get()) {
      r.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    }
    r.body = parser.get().body();
    out.push_back(std::move(r));
    // Moves on only after a whole response, so `rest` starts at the first byte of the one that was
    // incomplete or malformed.
    bytes = left;
  }
  if (rest != nullptr) rest->assign(bytes);
  return out;
}

std::optional<std::string> only_body(const std::vector<Response>& responses) {
  if (responses.size() != 1) return std::nullopt;
  return responses[0].body;
}

}  // namespace sarvik::test
