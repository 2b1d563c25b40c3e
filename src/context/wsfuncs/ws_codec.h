#pragma once
// The RFC 6455 frame codec, without any I/O: a decoder that turns received bytes into messages,
// control frames and failures, frame headers for what we send, masking and UTF-8 checking.
//
// Every limit is checked from a frame's header, before anything is allocated for it. Message
// storage grows with the bytes that actually arrived (never from the length a header announces)
// and is charged to the sink's budget before it grows; the storage that collected a message is
// the one handed to the host.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "context/channels.h"
#include "context/wsfuncs/ws_failure.h"

namespace sarvik::wsfuncs {

inline constexpr std::uint64_t kMessageMax = 64 * 1024 * 1024;
inline constexpr std::uint64_t kFrameMax = 16 * 1024 * 1024;
inline constexpr std::size_t kControlMax = 125;
// The longest frame header: 2 bytes, a 64-bit length and a mask key.
inline constexpr std::size_t kMaxFrameHeader = 14;

enum Opcode : std::uint8_t {
  kContinuation = 0,
  kText = 1,
  kBinary = 2,
  kClose = 8,
  kPing = 9,
  kPong = 10,
};

// Which end of the connection we are: a server takes only masked frames, a client only unmasked
// ones.
enum class Role : std::uint8_t { Client, Server };

using MaskKey = std::array<std::uint8_t, 4>;

// XORs `n` bytes with the mask key, in place, eight bytes at a time; `phase` is the offset of
// data[0] within the frame's payload.
void apply_mask(std::uint8_t* data, std::size_t n, const MaskKey& key, std::size_t phase);

// RSV1 of a frame header: the message is compressed (permessage-deflate).
inline constexpr std::uint8_t kRsv1 = 0x40;

// Writes a frame header to `out` and returns its size (the shortest length form is used).
// `rsv` holds the reserved bits as they sit in the first byte.
std::size_t encode_frame_header(std::uint8_t* out, Opcode op, bool fin, std::uint64_t length,
                                const MaskKey* mask, std::uint8_t rsv = 0);

// UTF-8 checked as it arrives: a code point may be split between any two calls. Rejects overlong
// forms, surrogates and anything above U+10FFFF at the first byte that rules them out.
class Utf8Validator {
 public:
  // False at the first byte that cannot continue valid UTF-8 (and from then on).
  bool feed(const std::uint8_t* p, std::size_t n);
  // True when no code point is left unfinished.
  bool complete() const { return need_ == 0 && !bad_; }
  void reset() { *this = Utf8Validator(); }

 private:
  std::uint8_t need_ = 0;   // continuation bytes still due
  std::uint8_t lo_ = 0x80;  // the range the next continuation byte must lie in
  std::uint8_t hi_ = 0xBF;
  bool bad_ = false;
};

bool valid_utf8(std::string_view s);

// Close codes a peer may send: 1000-1003, 1007-1014 and 3000-4999.
bool valid_close_code(std::uint16_t code);

// What a decoder reports, in the order the frames arrived.
class FrameSink {
 public:
  virtual ~FrameSink() = default;
  // A whole text or binary message. Text has been checked to be UTF-8.
  virtual void on_message(Bytes&& payload, bool text) = 0;
  virtual void on_ping(std::span<const std::uint8_t> payload) = 0;
  virtual void on_pong(std::span<const std::uint8_t> payload) = 0;
  // A valid close frame: its code (none when empty) and reason. Nothing is decoded after it.
  virtual void on_close(std::optional<std::uint16_t> code, std::string_view reason) = 0;
  // The peer broke the protocol or a limit; nothing is decoded after it.
  virtual void on_failure(WsFailure failure) = 0;
  // Asks for `bytes` more of the budget for unfinished messages; a refusal says why.
  virtual std::optional<WsFailure> charge(std::size_t bytes) = 0;
  // Everything charged so far is free again: the unfinished message is done with.
  virtual void discharge() = 0;
};

class Inflater;

class FrameDecoder {
 public:
  explicit FrameDecoder(Role we_are);
  FrameDecoder(const FrameDecoder&) = delete;
  FrameDecoder& operator=(const FrameDecoder&) = delete;
  ~FrameDecoder();

  // Decodes bytes, reporting to `sink`. Returns false once decoding has stopped (a close frame,
  // a failure, or stop()); the bytes after that point are ignored.
  bool feed(const std::uint8_t* p, std::size_t n, FrameSink& sink);

  // Where the current data frame's next payload bytes may be read to directly: free room of the
  // message storage, at most what the frame still has to come. Grows the storage (charging the
  // sink) when it has no room left; empty when no data payload is due, or when growing failed
  // (then decoding has stopped).
  std::span<std::uint8_t> window(FrameSink& sink);
  // `n` bytes were read into the start of window().
  bool commit(std::size_t n, FrameSink& sink);

  void stop() { stopped_ = true; }
  bool stopped() const { return stopped_; }

  // The longest message the peer may send (kMessageMax unless the host set another). For a
  // compressed message this is its inflated size, checked as it is inflated.
  void set_message_max(std::uint64_t bytes) { message_max_ = bytes; }

  // permessage-deflate was agreed: RSV1 on the first frame of a message says that it is
  // compressed. `reset_each_message`: the peer compresses every message on its own.
  void enable_inflate(bool reset_each_message);
  bool inflating() const { return inflater_ != nullptr; }
  // Bytes inflated so far, over the decoder's life.
  std::uint64_t inflated() const { return inflated_; }

 private:
  bool check_start(FrameSink& sink);
  bool begin_frame(FrameSink& sink);
  bool grow(std::size_t incoming, bool zeroed, FrameSink& sink);
  bool take_payload(std::size_t n, FrameSink& sink);
  bool take_compressed(const std::uint8_t* p, std::size_t n, FrameSink& sink);
  bool inflate_input(const std::uint8_t* p, std::size_t n, FrameSink& sink);
  bool end_data_frame(FrameSink& sink);
  bool end_control_frame(FrameSink& sink);
  bool fail(WsFailure failure, FrameSink& sink);

  Role role_;
  std::uint64_t message_max_ = kMessageMax;
  bool stopped_ = false;
  bool in_header_ = true;

  // The header being collected.
  std::array<std::uint8_t, kMaxFrameHeader> header_{};
  std::uint8_t header_have_ = 0;
  std::uint8_t header_need_ = 2;

  // The current frame.
  std::uint8_t opcode_ = 0;
  bool fin_ = false;
  bool masked_ = false;
  bool rsv1_ = false;
  MaskKey mask_{};
  std::uint64_t frame_left_ = 0;
  std::size_t phase_ = 0;  // payload bytes of this frame seen so far, for the mask

  // The message being collected: `filled_` bytes of it arrived; `message_` may be sized
  // (zero-filled) past them, as room for a direct read.
  bool in_message_ = false;
  bool text_ = false;
  // The message is compressed: its payload is inflated as it arrives, never read directly.
  bool compressed_ = false;
  std::unique_ptr<Inflater> inflater_;
  std::uint64_t inflated_ = 0;
  Bytes message_;
  std::size_t filled_ = 0;
  Utf8Validator utf8_;

  // The current control frame's payload.
  std::array<std::uint8_t, kControlMax> control_{};
  std::uint8_t control_have_ = 0;
};

}  // namespace sarvik::wsfuncs
