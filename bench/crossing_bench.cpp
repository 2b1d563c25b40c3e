// Where a round trip host -> reactor -> host goes when the reactor sleeps: the kernel's share
// (one thread waking another that waits in epoll_wait on an eventfd, as Asio's reactor does, or
// in a futex), set beside the library's whole round trip with the reactor asleep before each
// message. The waking thread spins for the answer, as a host polling in its frame loop does.

#include <benchmark/benchmark.h>
#include <linux/futex.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

#include "lib/c_context.h"

namespace {

using Clock = std::chrono::steady_clock;

// The waiting thread must really be asleep: wait this long before each wake-up.
constexpr auto kGap = std::chrono::microseconds(200);

void spin_for(std::chrono::microseconds d) {
  auto until = Clock::now() + d;
  while (Clock::now() < until) {
  }
}

// Times each `round_trip()` alone, after a pause of kGap that lets the other side fall asleep.
template <class RoundTrip>
void time_after_gap(benchmark::State& state, RoundTrip round_trip) {
  for (auto _ : state) {
    state.PauseTiming();
    spin_for(kGap);
    state.ResumeTiming();
    auto t0 = Clock::now();
    round_trip();
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
  }
}

// Spins until the other thread has acknowledged `sent`.
template <class T>
void await_ack(const std::atomic<T>& ack, T sent) {
  while (ack.load(std::memory_order_acquire) != sent) {
  }
}

// Thread B sleeps in epoll_wait on an eventfd; A writes it and spins until B answers through
// shared memory. Only the wake-up is timed.
void BM_WakeEventfdEpoll(benchmark::State& state) {
  int efd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  int ep = ::epoll_create1(EPOLL_CLOEXEC);
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLET;
  ::epoll_ctl(ep, EPOLL_CTL_ADD, efd, &ev);
  std::atomic<std::uint64_t> ack{0};
  std::atomic<bool> stop{false};
  std::thread b([&] {
    std::uint64_t seen = 0;
    while (!stop.load()) {
      epoll_event out{};
      if (::epoll_wait(ep, &out, 1, -1) == 1) {
        std::uint64_t v = 0;
        while (::read(efd, &v, sizeof v) == sizeof v) seen += v;
        ack.store(seen, std::memory_order_release);
      }
    }
  });
  std::uint64_t sent = 0;
  time_after_gap(state, [&] {
    std::uint64_t one = 1;
    (void)::write(efd, &one, sizeof one);
    await_ack(ack, ++sent);
  });
  stop.store(true);
  std::uint64_t one = 1;
  (void)::write(efd, &one, sizeof one);
  b.join();
  ::close(ep);
  ::close(efd);
}
BENCHMARK(BM_WakeEventfdEpoll)->UseManualTime();

// The same with B asleep in a futex wait.
void BM_WakeFutex(benchmark::State& state) {
  std::atomic<std::uint32_t> word{0};
  std::atomic<std::uint64_t> ack{0};
  std::atomic<bool> stop{false};
  std::thread b([&] {
    std::uint32_t seen = 0;
    while (!stop.load()) {
      while (word.load() == seen && !stop.load()) {
        ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT_PRIVATE, seen,
                  nullptr, nullptr, 0);
      }
      seen = word.load();
      ack.store(seen, std::memory_order_release);
    }
  });
  std::uint32_t sent = 0;
  time_after_gap(state, [&] {
    word.store(++sent);
    ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE_PRIVATE, 1, nullptr,
              nullptr, 0);
    await_ack(ack, std::uint64_t{sent});
  });
  stop.store(true);
  word.store(++sent);
  ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE_PRIVATE, 1, nullptr,
            nullptr, 0);
  b.join();
}
BENCHMARK(BM_WakeFutex)->UseManualTime();

// The floor: B never sleeps (it spins on the word), so only the cache line travels.
void BM_WakeSpinning(benchmark::State& state) {
  std::atomic<std::uint64_t> word{0}, ack{0};
  std::atomic<bool> stop{false};
  std::thread b([&] {
    std::uint64_t seen = 0;
    while (!stop.load(std::memory_order_relaxed)) {
      std::uint64_t w = word.load(std::memory_order_acquire);
      if (w != seen) ack.store(seen = w, std::memory_order_release);
    }
  });
  std::uint64_t sent = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    word.store(++sent, std::memory_order_release);
    await_ack(ack, sent);
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
  }
  stop.store(true);
  b.join();
}
BENCHMARK(BM_WakeSpinning)->UseManualTime();

// Echoes every Text back as Text.
boost::asio::awaitable<void> echo_task(sarvik::ReactorChannels ch) {
  (void)ch.tx.send(sarvik::Connect{});
  for (;;) {
    auto msg = co_await ch.rx.receive();
    if (!msg) co_return;
    if (auto* t = std::get_if<sarvik::Text>(&*msg)) {
      if (!ch.tx.send(sarvik::Text{std::move(t->text)})) co_return;
    }
  }
}

// The library's round trip of one message with the reactor asleep before it: sarvik_send, the
// task's echo, and the host's sarvik_update polling until the answer is there.
void BM_RoundTripAsleep(benchmark::State& state) {
  ::SarvikContext* c = sarvik_init();
  sarvik::SarvikContext& ctx = *c;
  SarvikHandle h = ctx.open_socket(echo_task).to_u64();
  while (sarvik_update(c, h) != SARVIK_STATUS_OPEN_IDLE) {
  }
  time_after_gap(state, [&] {
    sarvik_send(c, h, "0123456789abcdef0123456789abcdef");
    while (sarvik_update(c, h) != SARVIK_STATUS_OPEN_HAS_DATA) {
    }
  });
  sarvik_shutdown(c);
}
BENCHMARK(BM_RoundTripAsleep)->UseManualTime();

double cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// What the reactor costs a host that polls once per frame: the process's CPU time over one
// second per iteration, in percent of one core, with no traffic (range 0) or one message echoed
// per frame at 60 frames per second (range 1). The host sleeps between frames. Range 2 is the
// same frame loop without a context, sleeping the same way: what the loop costs by itself.
void BM_FrameLoopCpu(benchmark::State& state) {
  if (state.range(0) == 2) {
    double percent = 0;
    for (auto _ : state) {
      double cpu0 = cpu_seconds();
      auto t0 = Clock::now();
      for (int frame = 0; frame < 60; ++frame) sarvik_sleep_ms(16);
      double wall = std::chrono::duration<double>(Clock::now() - t0).count();
      percent += 100.0 * (cpu_seconds() - cpu0) / wall;
    }
    state.counters["cpu_percent"] = percent / static_cast<double>(state.iterations());
    return;
  }
  ::SarvikContext* c = sarvik_init();
  sarvik::SarvikContext& ctx = *c;
  SarvikHandle h = ctx.open_socket(echo_task).to_u64();
  while (sarvik_update(c, h) != SARVIK_STATUS_OPEN_IDLE) {
  }
  const bool traffic = state.range(0) != 0;
  double percent = 0;
  for (auto _ : state) {
    double cpu0 = cpu_seconds();
    auto t0 = Clock::now();
    for (int frame = 0; frame < 60; ++frame) {
      if (traffic) sarvik_send(c, h, "0123456789abcdef0123456789abcdef");
      sarvik_sleep_ms(16);
      benchmark::DoNotOptimize(sarvik_update(c, h));
    }
    double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    percent += 100.0 * (cpu_seconds() - cpu0) / wall;
  }
  state.counters["cpu_percent"] = percent / static_cast<double>(state.iterations());
  sarvik_shutdown(c);
}
BENCHMARK(BM_FrameLoopCpu)->Arg(0)->Arg(1)->Arg(2)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
