#include "context/wsfuncs/ws_codec.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>

#include "context/wsfuncs/ws_deflate.h"

namespace sarvik::wsfuncs {
namespace {

// The least room given to a message that does not arrive whole (see grow()).
constexpr std::size_t kFirstRoom = 16 * 1024;

constexpr std::uint64_t kWordAscii = 0x8080808080808080ULL;

// Inflated output is produced in steps of at most this much, each checked against the message
// limit and charged before it is kept; the masked input of a compressed frame is unmasked in
// pieces of this much.
constexpr std::size_t kInflateStep = 32 * 1024;
constexpr std::size_t kUnmaskStep = 16 * 1024;

std::uint8_t* inflate_scratch() {
  thread_local std::unique_ptr<std::uint8_t[]> buffer =
      std::make_unique_for_overwrite<std::uint8_t[]>(kInflateStep);
  return buffer.get();
}

}  // namespace

void apply_mask(std::uint8_t* data, std::size_t n, const MaskKey& key, std::size_t phase) {
  std::uint8_t pattern[8];
  for (int i = 0; i < 8; ++i) pattern[i] = key[(phase + i) & 3];
  std::uint64_t word;
  std::memcpy(&word, pattern, 8);
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t v;
    std::memcpy(&v, data + i, 8);
    v ^= word;
    std::memcpy(data + i, &v, 8);
  }
  for (; i < n; ++i) data[i] ^= pattern[i & 7];
}

std::size_t encode_frame_header(std::uint8_t* out, Opcode op, bool fin, std::uint64_t length,
                                const MaskKey* mask, std::uint8_t rsv) {
  out[0] = static_cast<std::uint8_t>((fin ? 0x80 : 0) | (rsv & 0x70) | op);
  std::uint8_t mask_bit = mask != nullptr ? 0x80 : 0;
  std::size_t n = 2;
  if (length < 126) {
    out[1] = static_cast<std::uint8_t>(mask_bit | length);
  } else if (length <= 0xFFFF) {
    out[1] = mask_bit | 126;
    out[2] = static_cast<std::uint8_t>(length >> 8);
    out[3] = static_cast<std::uint8_t>(length);
    n = 4;
  } else {
    out[1] = mask_bit | 127;
    for (int i = 0; i < 8; ++i) out[2 + i] = static_cast<std::uint8_t>(length >> (56 - 8 * i));
    n = 10;
  }
  if (mask != nullptr) {
    std::memcpy(out + n, mask->data(), 4);
    n += 4;
  }
  return n;
}

bool Utf8Validator::feed(const std::uint8_t* p, std::size_t n) {
  if (bad_) return false;
  std::size_t i = 0;
  while (i < n) {
    if (need_ == 0) {
      // ASCII runs, eight bytes at a time.
      while (i + 8 <= n) {
        std::uint64_t v;
        std::memcpy(&v, p + i, 8);
        if ((v & kWordAscii) != 0) break;
        i += 8;
      }
      if (i == n) break;
      std::uint8_t b = p[i++];
      if (b < 0x80) continue;
      lo_ = 0x80;
      hi_ = 0xBF;
      if (b >= 0xC2 && b <= 0xDF) {
        need_ = 1;
      } else if (b >= 0xE0 && b <= 0xEF) {
        need_ = 2;
        if (b == 0xE0) lo_ = 0xA0;  // overlong
        if (b == 0xED) hi_ = 0x9F;  // surrogates
      } else if (b >= 0xF0 && b <= 0xF4) {
        need_ = 3;
        if (b == 0xF0) lo_ = 0x90;  // overlong
        if (b == 0xF4) hi_ = 0x8F;  // above U+10FFFF
      } else {
        bad_ = true;
        return false;
      }
      continue;
    }
    std::uint8_t b = p[i++];
    if (b < lo_ || b > hi_) {
      bad_ = true;
      return false;
    }
    lo_ = 0x80;
    hi_ = 0xBF;
    --need_;
  }
  return true;
}

bool valid_utf8(std::string_view s) {
  Utf8Validator v;
  return v.feed(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()) && v.complete();
}

bool valid_close_code(std::uint16_t code) {
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) ||
         (code >= 3000 && code <= 4999);
}

FrameDecoder::FrameDecoder(Role we_are) : role_(we_are) {}
FrameDecoder::~FrameDecoder() = default;

void FrameDecoder::enable_inflate(bool reset_each_message) {
  inflater_ = std::make_unique<Inflater>(reset_each_message);
}

bool FrameDecoder::fail(WsFailure failure, FrameSink& sink) {
  stopped_ = true;
  sink.on_failure(std::move(failure));
  return false;
}

// Checks what the first two bytes of a header say, before the rest of it has arrived.
bool FrameDecoder::check_start(FrameSink& sink) {
  std::uint8_t b0 = header_[0], b1 = header_[1];
  fin_ = (b0 & 0x80) != 0;
  opcode_ = b0 & 0x0F;
  masked_ = (b1 & 0x80) != 0;
  std::uint8_t len7 = b1 & 0x7F;
  // RSV1 only with compression, and only where a message starts.
  rsv1_ = (b0 & kRsv1) != 0;
  if ((b0 & 0x30) != 0) return fail({Fail::NonZeroReservedBits}, sink);
  if (rsv1_ && (!inflater_ || (opcode_ != kText && opcode_ != kBinary))) {
    return fail({Fail::NonZeroReservedBits}, sink);
  }
  bool control = opcode_ >= 8;
  if (opcode_ >= 3 && opcode_ <= 7) {
    return fail({Fail::UnknownDataFrameType, {}, opcode_}, sink);
  }
  if (opcode_ >= 11) return fail({Fail::UnknownControlFrameType, {}, opcode_}, sink);
  if (control && !fin_) return fail({Fail::FragmentedControlFrame}, sink);
  if (role_ == Role::Server && !masked_) return fail({Fail::UnmaskedFrameFromClient}, sink);
  if (role_ == Role::Client && masked_) return fail({Fail::MaskedFrameFromServer}, sink);
  if (opcode_ == kContinuation && !in_message_) return fail({Fail::UnexpectedContinueFrame}, sink);
  if ((opcode_ == kText || opcode_ == kBinary) && in_message_) {
    return fail({Fail::ExpectedFragment, opcode_ == kText ? "TEXT" : "BINARY"}, sink);
  }
  header_need_ = 2 + (len7 == 126 ? 2 : len7 == 127 ? 8 : 0) + (masked_ ? 4 : 0);
  return true;
}

// The whole header is there: checks the sizes, then starts the payload.
bool FrameDecoder::begin_frame(FrameSink& sink) {
  std::uint8_t len7 = header_[1] & 0x7F;
  std::uint64_t length = len7;
  std::size_t at = 2;
  if (len7 == 126) {
    length = (std::uint64_t{header_[2]} << 8) | header_[3];
    at = 4;
  } else if (len7 == 127) {
    length = 0;
    for (int i = 0; i < 8; ++i) length = (length << 8) | header_[2 + i];
    at = 10;
  }
  if (masked_) std::memcpy(mask_.data(), header_.data() + at, 4);
  in_header_ = false;
  header_have_ = 0;
  header_need_ = 2;
  frame_left_ = length;
  phase_ = 0;

  if (opcode_ >= 8) {
    // The payload's length, however its field is encoded.
    if (length > kControlMax) return fail({Fail::ControlFrameTooBig}, sink);
    control_have_ = 0;
    return length == 0 ? end_control_frame(sink) : true;
  }
  // Both limits from the header alone: the message's size with this frame, then the frame's.
  // A compressed message's size is known only as it is inflated.
  bool compressed = opcode_ == kContinuation ? compressed_ : rsv1_;
  std::uint64_t total = length > std::numeric_limits<std::uint64_t>::max() - filled_
                            ? std::numeric_limits<std::uint64_t>::max()
                            : filled_ + length;
  if (!compressed && total > message_max_) {
    return fail({Fail::MessageTooLong, {}, total, message_max_}, sink);
  }
  if (length > kFrameMax) return fail({Fail::MessageTooLong, {}, length, kFrameMax}, sink);
  if (opcode_ != kContinuation) {
    in_message_ = true;
    text_ = opcode_ == kText;
    compressed_ = rsv1_;
  }
  return length == 0 ? end_data_frame(sink) : true;
}

// Makes sure the storage can take `incoming` more bytes of the current frame (at least one) past
// what has arrived. The storage grows by half of what the message holds (so a message read in
// many pieces is copied a few times at most, and never holds more than half again what arrived),
// never reaches past the end of a final frame nor past the message limit, and is charged to the
// sink before it is taken. With `zeroed`, the room is also made part of the storage's size, for
// a read straight into it; otherwise bytes are appended to it.
bool FrameDecoder::grow(std::size_t incoming, bool zeroed, FrameSink& sink) {
  std::size_t want = std::max<std::size_t>(incoming, 1);
  if (message_.capacity() - filled_ < want) {
    std::size_t room = std::max({incoming, filled_ / 2, kFirstRoom});
    std::uint64_t most = fin_ && !compressed_ ? frame_left_ : message_max_ - filled_;
    std::size_t target = filled_ + static_cast<std::size_t>(std::min<std::uint64_t>(room, most));
    if (auto refused = sink.charge(target - message_.capacity())) {
      return fail(std::move(*refused), sink);
    }
    try {
      message_.reserve(target);
    } catch (const std::bad_alloc&) {
      return fail({Fail::OutOfMemory}, sink);
    }
  }
  if (zeroed && message_.size() == filled_) message_.resize(message_.capacity());
  return true;
}

// `n` payload bytes of a data frame are at message_[filled_...]: unmasks and checks them.
bool FrameDecoder::take_payload(std::size_t n, FrameSink& sink) {
  std::uint8_t* p = message_.data() + filled_;
  if (masked_) apply_mask(p, n, mask_, phase_);
  if (text_ && !utf8_.feed(p, n)) return fail({Fail::Utf8}, sink);
  filled_ += n;
  phase_ += n;
  frame_left_ -= n;
  return frame_left_ == 0 ? end_data_frame(sink) : true;
}

// `n` payload bytes of a compressed frame at `p`: unmasked in pieces, then inflated.
bool FrameDecoder::take_compressed(const std::uint8_t* p, std::size_t n, FrameSink& sink) {
  std::uint8_t unmasked[kUnmaskStep];
  while (n > 0) {
    std::size_t k = std::min(n, masked_ ? kUnmaskStep : n);
    const std::uint8_t* in = p;
    if (masked_) {
      std::memcpy(unmasked, p, k);
      apply_mask(unmasked, k, mask_, phase_);
      in = unmasked;
    }
    phase_ += k;
    frame_left_ -= k;
    p += k;
    n -= k;
    if (!inflate_input(in, k, sink)) return false;
  }
  return frame_left_ == 0 ? end_data_frame(sink) : true;
}

// Inflates input in bounded steps: each step's output is checked against the message limit
// and charged to the sink before the message keeps it, so a small frame that inflates past the
// limit fails before the memory is taken. A step gives at most one byte more than the limit
// leaves, so a message that passes it is reported as one byte over, however it was cut.
bool FrameDecoder::inflate_input(const std::uint8_t* p, std::size_t n, FrameSink& sink) {
  inflater_->input(p, n);
  std::uint8_t* out = inflate_scratch();
  for (;;) {
    std::size_t produced = 0;
    std::size_t room =
        static_cast<std::size_t>(std::min<std::uint64_t>(kInflateStep, message_max_ - filled_ + 1));
    Inflater::Step step = inflater_->step(out, room, produced);
    // What came out before broken data is checked first, so that the same stream fails the
    // same way however it was cut into reads.
    if (produced > 0) {
      // UTF-8 up to the limit first, then the limit: the order in which smaller reads find them.
      std::size_t keep = std::min<std::uint64_t>(produced, message_max_ - filled_);
      if (text_ && !utf8_.feed(out, keep)) return fail({Fail::Utf8}, sink);
      if (produced > keep) {
        return fail({Fail::MessageTooLong, {}, filled_ + produced, message_max_}, sink);
      }
      if (!grow(produced, false, sink)) return false;
      message_.insert(message_.end(), out, out + produced);
      filled_ += produced;
      inflated_ += produced;
    }
    if (step == Inflater::Step::Bad) return fail({Fail::CompressedData, inflater_->error()}, sink);
    if (step == Inflater::Step::NoMemory) return fail({Fail::OutOfMemory}, sink);
    if (step == Inflater::Step::NeedInput) return true;
  }
}

bool FrameDecoder::end_data_frame(FrameSink& sink) {
  in_header_ = true;
  if (!fin_) return true;
  if (compressed_) {
    // The sender dropped the end of its flush; it is added back before the message is done.
    if (!inflater_->ended() && !inflate_input(deflate_tail(), kDeflateTailSize, sink)) {
      return false;
    }
    inflater_->end_message();
    compressed_ = false;
  }
  if (text_ && !utf8_.complete()) return fail({Fail::Utf8}, sink);
  message_.resize(filled_);
  // Room taken ahead for more fragments than came is given back, unless it is little.
  if (message_.capacity() - filled_ > filled_ / 4) {
    try {
      message_.shrink_to_fit();
    } catch (const std::bad_alloc&) {
    }
  }
  Bytes done = std::move(message_);
  message_ = Bytes();
  filled_ = 0;
  in_message_ = false;
  utf8_.reset();
  sink.discharge();
  sink.on_message(std::move(done), text_);
  return !stopped_;
}

bool FrameDecoder::end_control_frame(FrameSink& sink) {
  in_header_ = true;
  std::span<const std::uint8_t> payload(control_.data(), control_have_);
  switch (opcode_) {
    case kPing:
      sink.on_ping(payload);
      return !stopped_;
    case kPong:
      sink.on_pong(payload);
      return !stopped_;
    default:
      break;
  }
  // A close frame: empty, or a valid code and a UTF-8 reason.
  if (payload.size() == 1) return fail({Fail::InvalidCloseSequence}, sink);
  std::optional<std::uint16_t> code;
  std::string_view reason;
  if (payload.size() >= 2) {
    code = static_cast<std::uint16_t>((payload[0] << 8) | payload[1]);
    if (!valid_close_code(*code)) return fail({Fail::InvalidCloseSequence}, sink);
    reason =
        std::string_view(reinterpret_cast<const char*>(payload.data()) + 2, payload.size() - 2);
    if (!valid_utf8(reason)) return fail({Fail::Utf8}, sink);
  }
  stopped_ = true;
  sink.on_close(code, reason);
  return false;
}

bool FrameDecoder::feed(const std::uint8_t* p, std::size_t n, FrameSink& sink) {
  while (n > 0 && !stopped_) {
    if (in_header_) {
      std::size_t take = std::min<std::size_t>(n, header_need_ - header_have_);
      std::memcpy(header_.data() + header_have_, p, take);
      header_have_ = static_cast<std::uint8_t>(header_have_ + take);
      p += take;
      n -= take;
      if (header_have_ < header_need_) continue;
      if (header_have_ == 2 && !check_start(sink)) return false;
      if (header_have_ < header_need_) continue;
      if (!begin_frame(sink)) return false;
      continue;
    }
    std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(n, frame_left_));
    if (opcode_ >= 8) {
      std::memcpy(control_.data() + control_have_, p, take);
      if (masked_) apply_mask(control_.data() + control_have_, take, mask_, phase_);
      control_have_ = static_cast<std::uint8_t>(control_have_ + take);
      phase_ += take;
      frame_left_ -= take;
      p += take;
      n -= take;
      if (frame_left_ == 0 && !end_control_frame(sink)) return false;
      continue;
    }
    if (compressed_) {
      if (!take_compressed(p, take, sink)) return false;
      p += take;
      n -= take;
      continue;
    }
    // Into room a direct read left, then appended (without zero-filling it first).
    std::size_t room = message_.size() - filled_;
    if (room < take && !grow(take, false, sink)) return false;
    std::size_t into_room = std::min(room, take);
    std::memcpy(message_.data() + filled_, p, into_room);
    message_.insert(message_.end(), p + into_room, p + take);
    p += take;
    n -= take;
    if (!take_payload(take, sink)) return false;
  }
  return !stopped_;
}

std::span<std::uint8_t> FrameDecoder::window(FrameSink& sink) {
  if (stopped_ || in_header_ || opcode_ >= 8 || frame_left_ == 0 || compressed_) return {};
  if (message_.size() == filled_ && !grow(0, true, sink)) return {};
  std::size_t room = std::min<std::uint64_t>(message_.size() - filled_, frame_left_);
  return {message_.data() + filled_, room};
}

bool FrameDecoder::commit(std::size_t n, FrameSink& sink) {
  if (n == 0) return !stopped_;
  return take_payload(n, sink);
}

}  // namespace sarvik::wsfuncs
