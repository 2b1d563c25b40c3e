// The frame codec on its own: UTF-8 checking, masking, and the decoder fed the same bytes in
// every way a network can cut them (whole, one byte at a time, straight into its window), with
// the memory it asks for measured against the bytes that arrived; compressed messages inflated
// within the message limit and the budget.

#include "context/wsfuncs/ws_codec.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "context/wsfuncs/ws_deflate.h"
#include "support/wire.h"

namespace {

namespace ws = sarvik::wsfuncs;
using namespace sarvik::test;
using sarvik::Bytes;

const std::uint8_t* bytes_of(const std::string& s) {
  return reinterpret_cast<const std::uint8_t*>(s.data());
}

TEST(WsCodec, Utf8AcceptsExactlyValidTextHoweverItIsSplit) {
  struct Case {
    std::string text;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"plain ascii, longer than one word of eight bytes", true},
      {"h\xc3\xa9llo", true},
      {"\xce\xba\xe1\xbd\xb9\xcf\x83\xce\xbc\xce\xb5", true},  // κόσμε
      {"\xf0\x9f\x98\x80 and \xf4\x8f\xbf\xbf", true},         // U+1F600, U+10FFFF
      {"\xed\x9f\xbf\xee\x80\x80", true},                      // U+D7FF, U+E000
      {"\xef\xbf\xbf", true},                                  // U+FFFF
      {"bad \xff byte", false},
      {"\xc0\xaf", false},          // overlong '/'
      {"\xc1\xbf", false},          // overlong
      {"\xe0\x9f\xbf", false},      // overlong 3-byte
      {"\xf0\x8f\xbf\xbf", false},  // overlong 4-byte
      {"\xed\xa0\x80", false},      // surrogate U+D800
      {"\xed\xbf\xbf", false},      // surrogate U+DFFF
      {"\xf4\x90\x80\x80", false},  // above U+10FFFF
      {"\xf5\x80\x80\x80", false},
      {"\x80", false},         // continuation without a start
      {"ok \xe2\x82", false},  // cut short
      {"\xe2\x82x", false},    // interrupted
      {"12345678\xc3\xa9"
       "12345678",
       true},
      {"1234567\xc3", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    EXPECT_EQ(ws::valid_utf8(c.text), c.valid);
    // Split at every point, as frames and fragments may split it.
    for (std::size_t cut = 0; cut <= c.text.size(); ++cut) {
      ws::Utf8Validator v;
      bool ok =
          v.feed(bytes_of(c.text), cut) && v.feed(bytes_of(c.text) + cut, c.text.size() - cut);
      EXPECT_EQ(ok && v.complete(), c.valid) << "cut at " << cut;
    }
  }
}

TEST(WsCodec, MaskingMatchesTheBytewiseDefinitionAtEveryPhase) {
  const ws::MaskKey key = {0x37, 0xfa, 0x21, 0x3d};
  std::mt19937 rng(7);
  for (std::size_t n = 0; n < 40; ++n) {
    for (std::size_t phase = 0; phase < 4; ++phase) {
      std::vector<std::uint8_t> data(n);
      for (auto& b : data) b = static_cast<std::uint8_t>(rng());
      std::vector<std::uint8_t> want = data;
      for (std::size_t i = 0; i < n; ++i) want[i] ^= key[(phase + i) % 4];
      ws::apply_mask(data.data(), n, key, phase);
      EXPECT_EQ(data, want) << n << " bytes, phase " << phase;
    }
  }
}

TEST(WsCodec, HeadersUseTheShortestLengthForm) {
  struct Case {
    std::uint64_t length;
    std::size_t size;
  };
  for (Case c : {Case{0, 2}, {125, 2}, {126, 4}, {65535, 4}, {65536, 10}, {1ull << 40, 10}}) {
    std::uint8_t out[ws::kMaxFrameHeader];
    EXPECT_EQ(ws::encode_frame_header(out, ws::kBinary, true, c.length, nullptr), c.size);
    ws::MaskKey key = {1, 2, 3, 4};
    EXPECT_EQ(ws::encode_frame_header(out, ws::kBinary, true, c.length, &key), c.size + 4);
    EXPECT_EQ(out[0], 0x82);
    EXPECT_EQ(out[1] & 0x80, 0x80);
    EXPECT_TRUE(std::equal(key.begin(), key.end(), out + c.size));
  }
}

// Records what the decoder reports, and the budget it asks for.
struct Recorder : ws::FrameSink {
  std::vector<std::string> events;
  std::size_t charged = 0;       // held right now
  std::size_t most_charged = 0;  // the most ever held
  std::size_t budget = SIZE_MAX;
  void on_message(Bytes&& p, bool text) override {
    events.push_back(std::string(text ? "text " : "binary ") + std::string(p.begin(), p.end()));
  }
  void on_ping(std::span<const std::uint8_t> p) override {
    events.push_back("ping " + std::string(p.begin(), p.end()));
  }
  void on_pong(std::span<const std::uint8_t> p) override {
    events.push_back("pong " + std::string(p.begin(), p.end()));
  }
  void on_close(std::optional<std::uint16_t> code, std::string_view reason) override {
    events.push_back("close " + (code ? std::to_string(*code) : "-") + " " + std::string(reason));
  }
  void on_failure(ws::WsFailure f) override { events.push_back("fail " + ws::failure_text(f)); }
  std::optional<ws::WsFailure> charge(std::size_t n) override {
    if (charged + n > budget) return ws::WsFailure{ws::Fail::PartialBudget, {}, 0, budget};
    charged += n;
    most_charged = std::max(most_charged, charged);
    return std::nullopt;
  }
  void discharge() override { charged = 0; }
};

std::string frames(std::initializer_list<Frame> fs) {
  std::string out;
  for (const auto& f : fs) out += encode(f);
  return out;
}

// The same stream decoded whole, a byte at a time, and through window()/commit() with reads of
// a few sizes, must report the same events.
std::vector<std::string> decode_whole(const std::string& in) {
  ws::FrameDecoder d(ws::Role::Server);
  Recorder r;
  d.feed(bytes_of(in), in.size(), r);
  return r.events;
}

std::vector<std::string> decode_bytewise(const std::string& in) {
  ws::FrameDecoder d(ws::Role::Server);
  Recorder r;
  for (std::size_t i = 0; i < in.size() && !d.stopped(); ++i) d.feed(bytes_of(in) + i, 1, r);
  return r.events;
}

// As the plain read path does it: reads of `read_size`, whatever the window takes goes straight
// in, the rest is fed.
void read_windowed(ws::FrameDecoder& d, Recorder& r, const std::string& in,
                   std::size_t read_size) {
  std::size_t at = 0;
  while (at < in.size() && !d.stopped()) {
    std::size_t n = std::min(read_size, in.size() - at);
    auto w = d.window(r);
    std::size_t direct = std::min(n, w.size());
    std::copy_n(in.data() + at, direct, w.data());
    d.commit(direct, r);
    if (n > direct && !d.stopped()) d.feed(bytes_of(in) + at + direct, n - direct, r);
    at += n;
  }
}

std::vector<std::string> decode_windowed(const std::string& in, std::size_t read_size) {
  ws::FrameDecoder d(ws::Role::Server);
  Recorder r;
  read_windowed(d, r, in, read_size);
  return r.events;
}

TEST(WsCodec, EveryWayOfCuttingTheStreamGivesTheSameEvents) {
  std::string big(70000, 'b');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  const std::string streams[] = {
      frames({{.opcode = kText, .payload = "hello"}, {.opcode = kBinary, .payload = ""}}),
      frames({{.opcode = kText, .payload = "frag", .fin = false},
              {.opcode = kPing, .payload = "between"},
              {.opcode = kContinuation, .payload = "", .fin = false},
              {.opcode = kContinuation, .payload = "mented \xc3", .fin = false},
              {.opcode = kContinuation, .payload = "\xa9"},
              {.opcode = kPong, .payload = "p"}}),
      frames({{.opcode = kBinary, .payload = big, .length_form = 127},
              {.opcode = kText, .payload = "after", .length_form = 126},
              {.opcode = kClose, .payload = close_payload(1000, "bye")},
              {.opcode = kText, .payload = "ignored"}}),
      frames({{.opcode = kBinary, .payload = big.substr(0, 30000), .fin = false},
              {.opcode = kContinuation, .payload = big.substr(30000)},
              {.opcode = kText, .payload = "bad \xff"}}),
      frames({{.opcode = kText, .payload = "x", .rsv = 2}}),
  };
  for (const std::string& s : streams) {
    auto whole = decode_whole(s);
    ASSERT_FALSE(whole.empty());
    EXPECT_EQ(decode_bytewise(s), whole);
    for (std::size_t read : {1, 3, 7, 100, 4096, 65536}) {
      EXPECT_EQ(decode_windowed(s, read), whole) << "reads of " << read;
    }
  }
  EXPECT_EQ(decode_whole(streams[1]),
            (std::vector<std::string>{"ping between", "text fragmented \xc3\xa9", "pong p"}));
  EXPECT_EQ(decode_whole(streams[2]),
            (std::vector<std::string>{"binary " + big, "text after", "close 1000 bye"}));
  EXPECT_EQ(decode_whole(streams[3]).back(), "fail UTF-8 encoding error");
}

TEST(WsCodec, MemoryFollowsTheBytesThatArrivedNotTheAnnouncedLength) {
  // One frame announces the largest allowed length; its bytes come slowly.
  std::string header = encode({.opcode = kBinary, .announced_length = ws::kFrameMax});
  ws::FrameDecoder d(ws::Role::Server);
  Recorder r;
  d.feed(bytes_of(header), header.size(), r);
  EXPECT_EQ(r.charged, 0u) << "nothing is taken for a header alone";
  std::string chunk(1000, '\0');  // masked zeros: the mask key's bytes
  std::size_t arrived = 0;
  while (arrived < 4u << 20) {
    d.feed(bytes_of(chunk), chunk.size(), r);
    arrived += chunk.size();
    // The storage doubles at most past what has arrived, with a small first room.
    ASSERT_LE(r.charged, std::max<std::size_t>(2 * arrived, 16 * 1024)) << arrived;
  }
  EXPECT_TRUE(r.events.empty());
  // The window for a direct read is bounded the same way.
  auto w = d.window(r);
  EXPECT_LE(w.size(), arrived);
  EXPECT_GT(w.size(), 0u);
}

TEST(WsCodec, StorageHoldsLittleSlackWhenTheMessageEnds) {
  // A message read in many pieces ends in storage of about its own size (exactly, for one
  // frame): the Binary the host gets holds little slack.
  struct Keep : Recorder {
    Bytes last;
    void on_message(Bytes&& p, bool) override { last = std::move(p); }
  };
  std::string payload(300000, 'x');
  for (std::size_t fragments : {1, 2, 7, 30}) {
    SCOPED_TRACE(std::to_string(fragments) + " fragments");
    std::string in;
    std::size_t step = payload.size() / fragments;
    for (std::size_t i = 0; i < fragments; ++i) {
      bool last = i == fragments - 1;
      in += encode({.opcode = i == 0 ? kBinary : kContinuation,
                    .payload = payload.substr(i * step, last ? std::string::npos : step),
                    .fin = last,
                    .masked = false});
    }
    ws::FrameDecoder d(ws::Role::Client);
    Keep r;
    for (std::size_t at = 0; at < in.size(); at += 1500) {
      d.feed(bytes_of(in) + at, std::min<std::size_t>(1500, in.size() - at), r);
    }
    EXPECT_EQ(r.last.size(), payload.size());
    EXPECT_TRUE(std::equal(r.last.begin(), r.last.end(), payload.begin()));
    if (fragments == 1) EXPECT_EQ(r.last.capacity(), payload.size());
    EXPECT_LE(r.last.capacity(), payload.size() + payload.size() / 4);
    EXPECT_EQ(r.charged, 0u) << "the budget is free again once the message is out";
    EXPECT_GE(r.most_charged, payload.size());
    EXPECT_LE(r.most_charged, 2 * payload.size());
  }
}

TEST(WsCodec, ARefusedBudgetFailsTheMessage) {
  std::string in = encode({.opcode = kBinary, .payload = std::string(100000, 'x'), .fin = false});
  ws::FrameDecoder d(ws::Role::Server);
  Recorder r;
  r.budget = 50000;
  EXPECT_FALSE(d.feed(bytes_of(in), in.size(), r));
  ASSERT_EQ(r.events.size(), 1u);
  EXPECT_EQ(r.events[0],
            "fail Space limit exceeded: Unfinished messages over the budget of 50000 bytes");
  EXPECT_TRUE(d.stopped());
}

// ---- compressed messages ----

// Raw deflate of `parts`, each sync-flushed with its 00 00 FF FF tail dropped, as one stream
// (context taken over from one part to the next), by zlib directly; an empty part is the single
// byte 00 that RFC 7692 gives for it. `final_block`: the last part is finished with a final block
// instead.
std::vector<std::string> zlib_deflate(const std::vector<std::string>& parts, int window = 15,
                                      bool final_block = false) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, -window, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::vector<std::string> out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    bool finish = final_block && i + 1 == parts.size();
    if (parts[i].empty() && !finish) {
      out.emplace_back(1, '\0');
      continue;
    }
    std::string buf(deflateBound(&z, parts[i].size()) + 64, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(parts[i].data()));
    z.avail_in = static_cast<uInt>(parts[i].size());
    z.next_out = reinterpret_cast<Bytef*>(buf.data());
    z.avail_out = static_cast<uInt>(buf.size());
    EXPECT_EQ(deflate(&z, finish ? Z_FINISH : Z_SYNC_FLUSH), finish ? Z_STREAM_END : Z_OK);
    buf.resize(buf.size() - z.avail_out);
    if (!finish) buf.resize(buf.size() - 4);
    out.push_back(buf);
  }
  deflateEnd(&z);
  return out;
}

Frame compressed(std::string payload, std::uint8_t opcode = kText, bool fin = true) {
  return {.opcode = opcode, .payload = std::move(payload), .fin = fin, .rsv = 4};
}

std::vector<std::string> inflating(const std::string& in, std::size_t read_size,
                                   std::uint64_t limit = ws::kMessageMax,
                                   std::size_t budget = SIZE_MAX, Recorder* out = nullptr) {
  ws::FrameDecoder d(ws::Role::Server);
  d.enable_inflate(false);
  d.set_message_max(limit);
  Recorder r;
  r.budget = budget;
  read_windowed(d, r, in, read_size);
  if (out != nullptr) *out = r;
  return r.events;
}

TEST(WsCodec, CompressedMessagesInflateHoweverTheyAreFramedAndCut) {
  std::string json;
  for (int i = 0; i < 300; ++i) {
    json += "{\"id\":" + std::to_string(i) + ",\"name\":\"player\",\"x\":1.5,\"y\":-2},";
  }
  // Messages that refer back to the ones before them (the window is taken over).
  auto z = zlib_deflate({json, json, "short \xc3\xa9", ""});
  auto bfinal = zlib_deflate({"ends with a final block"}, 15, true);
  struct Case {
    std::string what;
    std::string stream;
    std::vector<std::string> events;
  };
  const Case cases[] = {
      {"three messages sharing one window, and an empty one",
       frames(
           {compressed(z[0]), compressed(z[1], kBinary), compressed(z[2]), compressed(z[3])}),
       {"text " + json, "binary " + json, "text short \xc3\xa9", "text "}},
      {"one compressed message in fragments, with a ping between",
       frames({compressed(z[0].substr(0, 10), kText, false),
               {.opcode = kPing, .payload = "p"},
               {.opcode = kContinuation, .payload = z[0].substr(10, 1), .fin = false},
               {.opcode = kContinuation, .payload = "", .fin = false},
               {.opcode = kContinuation, .payload = z[0].substr(11)}}),
       {"ping p", "text " + json}},
      {"uncompressed messages between compressed ones",
       frames({{.opcode = kText, .payload = "plain"},
               compressed(z[0]),
               {.opcode = kBinary, .payload = "also plain"}}),
       {"text plain", "text " + json, "binary also plain"}},
      {"a final block ends the message's data",
       frames({compressed(bfinal[0]), compressed(zlib_deflate({"next"})[0])}),
       {"text ends with a final block", "text next"}},
      {"RSV1 on a continuation frame",
       frames({compressed(z[0].substr(0, 5), kText, false),
               compressed(z[0].substr(5), kContinuation)}),
       {"fail WebSocket protocol error: Reserved bits are non-zero"}},
      {"RSV1 on a ping",
       frames({compressed("", kPing)}),
       {"fail WebSocket protocol error: Reserved bits are non-zero"}},
      {"RSV2 with compression",
       frames({{.opcode = kText, .payload = z[2], .rsv = 6}}),
       {"fail WebSocket protocol error: Reserved bits are non-zero"}},
      {"data that is not deflate",
       frames({compressed("\xff\xff\xff\xff")}),
       {"fail WebSocket protocol error: Invalid compressed data: invalid block type"}},
      {"text that inflates to invalid UTF-8",
       frames({compressed(zlib_deflate({"bad \xff"})[0])}),
       {"fail UTF-8 encoding error"}},
      {"invalid UTF-8 before broken data: the UTF-8 error, however the stream is cut",
       frames({compressed(zlib_deflate({"bad \xff text"})[0] + "\xff\xff\xff\xff\xff")}),
       {"fail UTF-8 encoding error"}},
      {"text whose last code point is cut",
       frames({compressed(zlib_deflate({"cut \xe2\x82"})[0])}),
       {"fail UTF-8 encoding error"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (std::size_t read : {std::size_t{1}, std::size_t{7}, std::size_t{4096}, c.stream.size()}) {
      EXPECT_EQ(inflating(c.stream, read), c.events) << "reads of " << read;
    }
  }
  // Without compression agreed, RSV1 is the protocol error it always was.
  ws::FrameDecoder plain(ws::Role::Server);
  Recorder r;
  std::string in = frames({compressed(z[2])});
  plain.feed(bytes_of(in), in.size(), r);
  EXPECT_EQ(r.events,
            std::vector<std::string>{"fail WebSocket protocol error: Reserved bits are non-zero"});
}

// A small frame that inflates to far more than the limit fails as soon as the inflated size
// passes it, and the memory asked for never passes the limit.
TEST(WsCodec, ADeflateBombStopsAtTheMessageLimit) {
  // One MiB of zeros, sync-flushed, refers only to itself: repeated, it inflates to that many MiB.
  std::string mib = zlib_deflate({std::string(1 << 20, '\0')})[0];
  std::string bomb = mib;  // 1 GiB inflated, about 1 MiB on the wire
  for (int i = 1; i < 1024; ++i) bomb += std::string("\0\0\xff\xff", 4) + mib;
  std::string in = frames({compressed(bomb, kBinary)});
  for (std::uint64_t limit : {std::uint64_t{100}, std::uint64_t{1} << 20, ws::kMessageMax}) {
    SCOPED_TRACE(limit);
    Recorder r;
    auto events = inflating(in, 65536, limit, SIZE_MAX, &r);
    // One byte over the limit is as far as it gets, whatever it would have inflated to.
    EXPECT_EQ(events, std::vector<std::string>{"fail Space limit exceeded: Message too long: " +
                                               std::to_string(limit + 1) + " > " +
                                               std::to_string(limit)});
    EXPECT_LE(r.most_charged, limit);
  }
  // Invalid UTF-8 within the limit is found before the limit, however the stream is cut.
  std::string bad = frames({compressed(zlib_deflate({"\xff" + std::string(1000, 'a')})[0])});
  for (std::size_t read : {std::size_t{1}, std::size_t{7}, bad.size()}) {
    EXPECT_EQ(inflating(bad, read, 100), std::vector<std::string>{"fail UTF-8 encoding error"});
  }
  // The context's budget counts inflated bytes too.
  Recorder r;
  auto events = inflating(in, 65536, ws::kMessageMax, 50000, &r);
  EXPECT_EQ(events, std::vector<std::string>{
                        "fail Space limit exceeded: Unfinished messages over the budget of 50000 "
                        "bytes"});
  EXPECT_LE(r.most_charged, 50000u);
}

// Our compressor honours the agreed window and context takeover: a raw inflater with only that
// window, reset between messages when takeover is off, reads every message back.
TEST(WsCodec, OurCompressorKeepsToTheAgreedWindowAndTakeover) {
  std::string block;
  std::uint32_t seed = 7;
  for (int i = 0; i < 3000; ++i) {
    seed = seed * 1103515245 + 12345;
    block += static_cast<char>('a' + (seed >> 16) % 26);
  }
  // Repeats at distances far beyond a 512-byte window, within messages and across them.
  const std::vector<std::string> messages = {block + block, block.substr(100) + "tail", block,
                                             std::string(40, 'x')};
  for (int window : {9, 12, 15}) {
    for (bool reset : {false, true}) {
      SCOPED_TRACE("window " + std::to_string(window) + (reset ? ", no takeover" : ""));
      ws::Deflater deflater(static_cast<std::uint8_t>(window), reset);
      z_stream z{};
      ASSERT_EQ(inflateInit2(&z, -window), Z_OK);
      std::size_t wire_bytes = 0, plain_bytes = 0;
      for (const std::string& m : messages) {
        Bytes out;
        ASSERT_TRUE(deflater.compress({bytes_of(m), m.size()}, out));
        wire_bytes += out.size();
        plain_bytes += m.size();
        out.insert(out.end(), {0x00, 0x00, 0xFF, 0xFF});
        std::string back(m.size() + 16, '\0');
        z.next_in = out.data();
        z.avail_in = static_cast<uInt>(out.size());
        z.next_out = reinterpret_cast<Bytef*>(back.data());
        z.avail_out = static_cast<uInt>(back.size());
        ASSERT_EQ(inflate(&z, Z_SYNC_FLUSH), Z_OK) << (z.msg ? z.msg : "");
        back.resize(back.size() - z.avail_out);
        EXPECT_EQ(back, m);
        if (reset) inflateReset(&z);
      }
      inflateEnd(&z);
      // With a window that reaches the repeats, they cost next to nothing.
      if (window >= 12) EXPECT_LT(wire_bytes, plain_bytes / 2);
    }
  }
  // Tiny messages, and a window zlib cannot make, go out as they are.
  ws::Deflater deflater(15, false);
  Bytes out;
  EXPECT_FALSE(deflater.compress({bytes_of("tiny"), 4}, out));
  ws::Deflater eight(8, false);
  EXPECT_FALSE(eight.compress({bytes_of(block), block.size()}, out));
  EXPECT_TRUE(out.empty());
}

}  // namespace
