// What the host pays per frame: an update of an idle handle, and one message crossing the queues
// host -> reactor -> host.

#include <benchmark/benchmark.h>

#include <future>
#include <vector>

#include "context/httpfuncs/http_text.h"
#include "lib/c_context.h"

namespace {

using namespace sarvik;

boost::asio::awaitable<void> idle_task(ReactorChannels ch) {
  (void)ch.tx.send(Connect{});
  for (;;) {
    auto msg = co_await ch.rx.receive();
    if (!msg) co_return;
  }
}

// Echoes every Text back as Text, racing its queue like a connection loop does.
boost::asio::awaitable<void> echo_task(ReactorChannels ch) {
  (void)ch.tx.send(Connect{});
  for (;;) {
    auto msg = co_await ch.rx.receive();
    if (!msg) co_return;
    if (auto* t = std::get_if<Text>(&*msg)) {
      if (!ch.tx.send(Text{std::move(t->text)})) co_return;
    }
  }
}

// Until each handle has taken its Connect. A function of its own, so that a profile tells these
// updates from the measured ones by their caller.
[[gnu::noinline]] void wait_until_idle(::SarvikContext* c,
                                      const std::vector<SarvikHandle>& handles) {
  for (SarvikHandle h : handles) {
    while (sarvik_update(c, h) != SARVIK_STATUS_OPEN_IDLE) {
    }
  }
}

void BM_UpdateIdle(benchmark::State& state) {
  ::SarvikContext* c = sarvik_init();
  sarvik::SarvikContext& ctx = *c;
  const int n = static_cast<int>(state.range(0));
  std::vector<SarvikHandle> handles;
  for (int i = 0; i < n; ++i) handles.push_back(ctx.open_socket(idle_task).to_u64());
  wait_until_idle(c, handles);
  for (auto _ : state) {
    for (SarvikHandle h : handles) benchmark::DoNotOptimize(sarvik_update(c, h));
  }
  state.SetItemsProcessed(state.iterations() * n);
  sarvik_shutdown(c);
}
BENCHMARK(BM_UpdateIdle)->Arg(1)->Arg(64)->Arg(1000)->Arg(10000)->Arg(50000);

void BM_RoundTrip(benchmark::State& state) {
  ::SarvikContext* c = sarvik_init();
  sarvik::SarvikContext& ctx = *c;
  SarvikHandle h = ctx.open_socket(echo_task).to_u64();
  while (sarvik_update(c, h) != SARVIK_STATUS_OPEN_IDLE) {
  }
  const int depth = static_cast<int>(state.range(0));
  for (auto _ : state) {
    for (int i = 0; i < depth; ++i) sarvik_send(c, h, "0123456789abcdef0123456789abcdef");
    for (int got = 0; got < depth;) {
      if (sarvik_update(c, h) == SARVIK_STATUS_OPEN_HAS_DATA) ++got;
    }
  }
  state.SetItemsProcessed(state.iterations() * depth);
  sarvik_shutdown(c);
}
// Depth 1: a full round trip with the reactor asleep between messages (wake-up cost included).
// Depth 64: the reactor stays busy, as under load; the per-message cost is what crosses.
BENCHMARK(BM_RoundTrip)->Arg(1)->Arg(64)->UseRealTime();

// A header block of 50,000 fields, with distinct names (arg 1) or all of one name (arg 0): the
// cost per field must be about the same, since a peer chooses how many names its head has.
void BM_FormatHeaders(benchmark::State& state) {
  const bool distinct = state.range(0) != 0;
  sarvik::httpfuncs::HeaderMap headers;
  for (long k = 0; k < 50000; ++k) {
    headers.append(distinct ? "x-" + std::to_string(k) : std::string("set-cookie"), "1");
  }
  for (auto _ : state) benchmark::DoNotOptimize(sarvik::httpfuncs::format_headers(headers));
  state.SetItemsProcessed(state.iterations() * 50000);
}
BENCHMARK(BM_FormatHeaders)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
