#pragma once
// permessage-deflate (RFC 7692) on zlib: the handshake's offer and answer, and the compressor
// and decompressor of one connection.
//
// The client offers "permessage-deflate; client_max_window_bits"; the server accepts the first
// valid offer and honours each of its parameters. Received messages are always inflated with the
// largest window, which reads every smaller one, so the window we ask of the peer is never
// limited. Sent messages use the agreed window and context takeover; a window of 8 bits, which
// zlib's raw deflate cannot make, means messages go out uncompressed (each message may be).

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "context/wsfuncs/ws_codec.h"

namespace sarvik::wsfuncs {

inline constexpr std::string_view kDeflateName = "permessage-deflate";
inline constexpr std::string_view kDeflateOffer = "permessage-deflate; client_max_window_bits";

// What both ends agreed on. A window is the base-2 logarithm of its size, 8 to 15.
struct DeflateParams {
  bool server_no_context_takeover = false;
  bool client_no_context_takeover = false;
  std::uint8_t server_max_window_bits = 15;
  std::uint8_t client_max_window_bits = 15;
};

// How one end uses what was agreed.
struct DeflateUse {
  std::uint8_t send_window_bits = 15;
  bool send_reset = false;     // our compressor starts afresh with every message
  bool receive_reset = false;  // the peer's does, so ours may too
};
DeflateUse deflate_use(const DeflateParams& agreed, Role we_are);

// One extension of a Sec-WebSocket-Extensions list: its name and parameters (values unquoted;
// none for a parameter without a value).
struct ExtensionItem {
  std::string name;
  std::vector<std::pair<std::string, std::optional<std::string>>> params;
};
// Parses a list (all the field's lines joined by commas); nullopt when it is malformed.
std::optional<std::vector<ExtensionItem>> parse_extensions(std::string_view list);

// Server: the first permessage-deflate offer of the list that is valid, and the answer's value
// that accepts it. Nothing when there is none (the connection goes on without compression).
struct DeflateAccept {
  DeflateParams agreed;
  std::string answer;
};
std::optional<DeflateAccept> accept_deflate(std::string_view offers);

// Client: what the server's answer agreed to our offer; nullopt when it is not a valid answer
// to it (another extension, unknown or repeated parameters, bad values).
std::optional<DeflateParams> read_deflate_answer(std::string_view answer);

// Compresses messages. Made on first use; a failure of zlib (memory) sends that message, and
// every later one, uncompressed.
class Deflater {
 public:
  Deflater(std::uint8_t window_bits, bool reset_each_message)
      : window_bits_(window_bits), reset_(reset_each_message) {}
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;
  ~Deflater();

  // Whether messages of this size are compressed at all: tiny ones cost more than they save.
  bool worth(std::size_t size) const;
  // Appends the compressed payload of one message (without the final 00 00 FF FF) to `out`;
  // false, and `out` as it was, when the message is to go out uncompressed.
  bool compress(std::span<const std::uint8_t> in, Bytes& out);

  // Messages shorter than this go out as they are.
  static constexpr std::size_t kMinSize = 32;

 private:
  z_stream z_{};
  std::uint8_t window_bits_;
  bool reset_;
  bool ready_ = false;
  bool broken_ = false;
};

// Decompresses the payload of messages as it arrives, in bounded steps.
class Inflater {
 public:
  explicit Inflater(bool reset_each_message) : reset_(reset_each_message) {}
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;
  ~Inflater();

  // What a step reports: bytes of output (at most the output's size), or the end of the input
  // with nothing more to give, or broken data.
  enum class Step : std::uint8_t { Output, NeedInput, Bad, NoMemory };
  // Sets the input for the following steps; it must stay valid until a step says NeedInput.
  void input(const std::uint8_t* p, std::size_t n);
  Step step(std::uint8_t* out, std::size_t room, std::size_t& produced);
  // The message is over (its tail has been inflated).
  void end_message();
  // A block marked final ended the data: the rest of the message is ignored.
  bool ended() const { return ended_; }
  // zlib's description of broken data.
  std::string error() const;

 private:
  bool start();
  z_stream z_{};
  bool reset_;
  bool ready_ = false;
  bool ended_ = false;
  std::string error_;
};

// The bytes a sender strips from the end of every compressed message, and the receiver adds back.
const std::uint8_t* deflate_tail();
inline constexpr std::size_t kDeflateTailSize = 4;

}  // namespace sarvik::wsfuncs
