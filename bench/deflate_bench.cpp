// What permessage-deflate costs the reactor per message: our compressor on one message, and the
// decoder inflating one compressed frame into the message the host receives (JSON-like game state
// and incompressible bytes, the window taken over from message to message as browsers do).

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "context/wsfuncs/ws_codec.h"
#include "context/wsfuncs/ws_deflate.h"

namespace {

namespace ws = sarvik::wsfuncs;

// Returns 256 messages: kind 0 has 10 players each, kind 1 has 100, and kind 2 is 4096
// pseudo-random bytes. The seed is local, so the JSON kinds come out the same on each call, while
// the random branch keeps its static state and goes on from the last call.
std::vector<std::string> payloads(int kind) {
  std::uint32_t seed = 99;
  auto next = [&seed] {
    seed = seed * 1664525u + 1013904223u;
    // The lowest bits of such a generator repeat with short periods, so the low eight are dropped
    // before callers take a remainder.
    return seed >> 8;
  };
  std::vector<std::string> out;
  for (int m = 0; m < 256; ++m) {
    std::string s;
    if (kind == 2) {
      // xorshift64*, its high byte: nothing a compressor can shrink.
      static std::uint64_t x = 0x9E3779B97F4A7C15ull;
      s.resize(4096);
      for (char& c : s) {
        x ^= x >> 12;
        x ^= x << 25;
        x ^= x >> 27;
        c = static_cast<char>((x * 0x2545F4914F6CDD1Dull) >> 56);
      }
    } else {
      int players = kind == 0 ? 10 : 100;
      s = "{\"type\":\"state\",\"tick\":" + std::to_string(m) + ",\"players\":[";
      for (int i = 0; i < players; ++i) {
        s += "{\"id\":" + std::to_string(1000 + i) + ",\"x\":" + std::to_string(next() % 100000) +
             ",\"y\":" + std::to_string(next() % 100000) + ",\"hp\":" +
             std::to_string(next() % 101) + ",\"alive\":true},";
      }
      s += "]}";
    }
    out.push_back(std::move(s));
  }
  return out;
}

// Indexed by the benchmark argument, which payloads() also takes as its kind, so the order here
// must follow its branches.
const char* kKinds[] = {"JSON 10 players", "JSON 100 players", "random 4 KiB"};

void BM_Compress(benchmark::State& state) {
  auto msgs = payloads(static_cast<int>(state.range(0)));
  ws::Deflater deflater(15, false);
  sarvik::Bytes out;
  std::size_t i = 0, in_bytes = 0, out_bytes = 0;
  for (auto _ : state) {
    // Messages repeat after 256. For the random kind that is 1 MiB later, beyond the 32 KiB that
    // deflate can look back, so a repeat gains nothing from its earlier copy.
    const std::string& m = msgs[i++ % msgs.size()];
    out.clear();
    deflater.compress({reinterpret_cast<const std::uint8_t*>(m.data()), m.size()}, out);
    in_bytes += m.size();
    out_bytes += out.size();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(in_bytes));
  // Compressed size over original size: 0.25 means that four bytes became one.
  state.counters["ratio"] = static_cast<double>(out_bytes) / static_cast<double>(in_bytes);
  state.SetLabel(kKinds[state.range(0)]);
}
BENCHMARK(BM_Compress)->DenseRange(0, 2);

// Counts the bytes of delivered messages and drops them. charge() answers nullopt for any size, so
// the sink refuses no message.
struct Sink : ws::FrameSink {
  std::size_t got = 0;
  void on_message(sarvik::Bytes&& p, bool) override { got += p.size(); }
  void on_ping(std::span<const std::uint8_t>) override {}
  void on_pong(std::span<const std::uint8_t>) override {}
  void on_close(std::optional<std::uint16_t>, std::string_view) override {}
  void on_failure(ws::WsFailure) override {}
  std::optional<ws::WsFailure> charge(std::size_t) override { return std::nullopt; }
  void discharge() override {}
};

void BM_Inflate(benchmark::State& state) {
  auto msgs = payloads(static_cast<int>(state.range(0)));
  // The frames a peer sends: the same messages compressed in one stream, repeated.
  ws::Deflater deflater(15, false);
  std::vector<std::string> frames;
  for (const std::string& m : msgs) {
    sarvik::Bytes out;
    deflater.compress({reinterpret_cast<const std::uint8_t*>(m.data()), m.size()}, out);
    std::uint8_t header[ws::kMaxFrameHeader];
    // Text messages must be valid UTF-8, which random bytes are not, so that kind goes out as
    // binary.
    ws::Opcode op = state.range(0) == 2 ? ws::kBinary : ws::kText;
    // RSV1 marks the message as compressed, and the length given is that of the compressed
    // payload.
    std::size_t h = ws::encode_frame_header(header, op, true, out.size(), nullptr, ws::kRsv1);
    frames.emplace_back(std::string(reinterpret_cast<char*>(header), h) +
                        std::string(out.begin(), out.end()));
  }
  std::size_t bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // The first frame was compressed with an empty window and later ones may refer back to earlier
    // messages, so each iteration needs a fresh decoder and the frames in their order.
    ws::FrameDecoder decoder(ws::Role::Client);
    decoder.enable_inflate(false);
    Sink sink;
    state.ResumeTiming();
    for (const std::string& f : frames) {
      decoder.feed(reinterpret_cast<const std::uint8_t*>(f.data()), f.size(), sink);
    }
    // Inflated bytes, so the throughput is that of the messages and not of the frames.
    bytes += sink.got;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * frames.size()));
  state.SetLabel(kKinds[state.range(0)]);
}
BENCHMARK(BM_Inflate)->DenseRange(0, 2);

}  // namespace

BENCHMARK_MAIN();
