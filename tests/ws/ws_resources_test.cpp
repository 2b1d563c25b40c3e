// What peers can make a context hold: unfinished messages share the context's budget, an
// allocation that fails ends only its connection, and a flood of tiny messages waits for a host
// that polls slowly instead of piling up in memory.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "support/child.h"
#include "support/host.h"
#include "support/process.h"
#include "support/wire.h"

namespace {

using namespace sarvik::test;

constexpr std::size_t kMiB = 1 << 20;

// One MiB of a message that never ends: the first fragment, and every one after it.
struct Fragments {
  std::string first = encode({.opcode = kBinary, .payload = std::string(kMiB, 'u'), .fin = false});
  std::string next =
      encode({.opcode = kContinuation, .payload = std::string(kMiB, 'u'), .fin = false});
  std::string last = encode({.opcode = kContinuation, .payload = "!"});
};

const std::string kBudgetText =
    "Space limit exceeded: Unfinished messages over the budget of 268435456 bytes";

TEST(WsResources, UnfinishedMessagesShareTheContextsBudget) {
  constexpr int kPeers = 8;
  constexpr int kEachMiB = 40;  // 320 MiB in all, over the 256 MiB budget
  Context ctx;
  WsListener ws(ctx);
  std::vector<std::pair<Socket, SarvikHandle>> peers;
  for (int i = 0; i < kPeers; ++i) {
    peers.push_back(ws.handshaken());
    ASSERT_TRUE(peers.back().first.valid());
  }
  Fragments frag;
  std::vector<bool> cut(kPeers, false);
  for (int round = 0; round < kEachMiB; ++round) {
    for (int i = 0; i < kPeers; ++i) {
      if (!cut[i]) cut[i] = !send_all(peers[i].first.fd(), round == 0 ? frag.first : frag.next);
    }
  }
  // The connections that went over the budget ended with its text, and nothing else did.
  std::vector<int> open;
  int failed = 0;
  for (int i = 0; i < kPeers; ++i) {
    SarvikHandle h = peers[i].second;
    SarvikStatus s = next_event(ctx, h, cut[i] ? 10s : 200ms);
    if (s == SARVIK_STATUS_ERROR) {
      EXPECT_EQ(slot(ctx, h), kBudgetText);
      ++failed;
    } else {
      EXPECT_EQ(s, SARVIK_STATUS_OPEN_IDLE) << "peer " << i;
      open.push_back(i);
    }
  }
  // The others finish their messages, which arrive whole. On a loaded machine the reactor may
  // read a peer's last bytes only after the look above: that peer then ends with the budget's
  // text too, never otherwise.
  std::size_t finished = 0;
  for (int i : open) {
    SarvikHandle h = peers[i].second;
    bool sent = send_all(peers[i].first.fd(), frag.last);
    SarvikStatus s = next_event(ctx, h, 20s);
    if (s == SARVIK_STATUS_ERROR) {
      EXPECT_EQ(slot(ctx, h), kBudgetText);
      ++failed;
      continue;
    }
    ASSERT_TRUE(sent) << "peer " << i;
    ASSERT_EQ(s, SARVIK_STATUS_OPEN_HAS_DATA) << "peer " << i;
    EXPECT_EQ(sarvik_get_data_size(ctx, h), kEachMiB * kMiB + 1);
    sarvik_clear_data(ctx, h);
    ++finished;
  }
  std::printf("of %d peers with %d MiB unfinished each, %d went over the budget\n", kPeers,
              kEachMiB, failed);
  EXPECT_GE(failed, 2);
  EXPECT_GE(finished, 3u);
  // With every message done the budget is whole again: 60 MiB more pass on one connection.
  auto [late, late_h] = ws.handshaken();
  ASSERT_TRUE(late.valid());
  ASSERT_TRUE(send_all(late.fd(), frag.first));
  for (int i = 1; i < 60; ++i) ASSERT_TRUE(send_all(late.fd(), frag.next));
  ASSERT_TRUE(send_all(late.fd(), frag.last));
  ASSERT_EQ(next_event(ctx, late_h, 20s), SARVIK_STATUS_OPEN_HAS_DATA);
  EXPECT_EQ(sarvik_get_data_size(ctx, late_h), 60 * kMiB + 1);
}

// The address space of a forked child is capped a little above what it uses, so that growing
// unfinished messages runs out of memory before the budget would stop them.
TEST(WsResources, AnAllocationFailureEndsOnlyItsConnection) {
  if (under_sanitizer()) GTEST_SKIP() << "sanitizers reserve address space of their own";
  ProgramOutput r = run_forked([] {
    Context ctx;
    WsListener ws(ctx);
    std::vector<std::pair<Socket, SarvikHandle>> growing;
    for (int i = 0; i < 3; ++i) {
      growing.push_back(ws.handshaken());
      if (!growing.back().first.valid()) return 2;
    }
    auto [bystander, hc] = ws.handshaken();
    if (!bystander.valid()) return 2;
    Fragments frag;
    std::string hello = encode({.opcode = kText, .payload = "still here"});
    std::size_t pages = 0;
    if (std::FILE* f = std::fopen("/proc/self/statm", "r")) {
      if (std::fscanf(f, "%zu", &pages) != 1) pages = 0;
      std::fclose(f);
    }
    rlimit cap{};
    cap.rlim_cur = cap.rlim_max = pages * 4096 + 96 * kMiB;
    if (pages == 0 || ::setrlimit(RLIMIT_AS, &cap) != 0) return 3;

    // Three messages of 60 MiB each cannot all fit.
    std::vector<bool> cut(growing.size(), false);
    for (int round = 0; round < 60; ++round) {
      const std::string& f = round == 0 ? frag.first : frag.next;
      for (std::size_t i = 0; i < growing.size(); ++i) {
        if (!cut[i]) cut[i] = !send_all(growing[i].first.fd(), f);
      }
    }
    int out_of_memory = 0;
    for (auto& [peer, h] : growing) {
      SarvikStatus s = next_event(ctx, h, 2s);
      if (s == SARVIK_STATUS_ERROR) {
        std::printf("ended with: %s\n", slot(ctx, h).c_str());
        if (slot(ctx, h) == "Space limit exceeded: out of memory") ++out_of_memory;
      }
    }
    if (out_of_memory == 0) return 4;
    // Everything else carries on.
    if (!send_all(bystander.fd(), hello)) return 5;
    if (next_event(ctx, hc, 10s) != SARVIK_STATUS_OPEN_HAS_DATA) return 6;
    if (slot(ctx, hc) != "still here") return 7;
    auto [late, hd] = ws.handshaken();
    if (!late.valid() || !send_all(late.fd(), hello)) return 8;
    if (next_event(ctx, hd, 10s) != SARVIK_STATUS_OPEN_HAS_DATA) return 9;
    return 0;
  });
  EXPECT_EQ(r.exit_code, 0) << r.output();
  EXPECT_NE(r.output().find("ended with: Space limit exceeded: out of memory"), std::string::npos)
      << r.output();
}

TEST(WsResources, AFloodOfTinyMessagesWaitsForASlowHost) {
  constexpr std::size_t kMessages = 2'000'000;
  Context ctx;
  WsListener ws(ctx);
  auto [s, client] = ws.handshaken();
  ASSERT_TRUE(s.valid());
  std::string flood;
  flood.reserve(kMessages * 7);
  for (std::size_t i = 0; i < kMessages; ++i) {
    flood += encode({.opcode = kText, .payload = std::string(1, static_cast<char>('a' + i % 26))});
  }
  ASSERT_EQ(flood.size(), kMessages * 7);
  ::fcntl(s.fd(), F_SETFL, ::fcntl(s.fd(), F_GETFL) | O_NONBLOCK);
  std::size_t sent = 0;
  // Sends what the connection takes; false once it has taken nothing for `patience`.
  auto push = [&](std::chrono::milliseconds patience) {
    while (sent < flood.size()) {
      ssize_t n = ::send(s.fd(), flood.data() + sent, flood.size() - sent, MSG_NOSIGNAL);
      if (n > 0) {
        sent += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
      pollfd p{s.fd(), POLLOUT, 0};
      if (::poll(&p, 1, static_cast<int>(patience.count())) <= 0) return false;
    }
    return true;
  };
  std::size_t rss_before = resident_bytes();
  // The host does not poll: the library stops reading once about 4 MiB (with 64 bytes counted
  // for each message) wait for it, and the peer is held back for as long as the host does not
  // poll. A reader that is merely slow would go on taking more: the peer counts as held back
  // once two seconds pass without it sending a byte.
  auto deadline = Clock::now() + 30s;
  std::size_t before_wait = 0;
  do {
    before_wait = sent;
    push(2s);
  } while (sent != before_wait && sent < flood.size() && Clock::now() < deadline);
  std::printf("held back after %zu of %zu bytes; resident memory grew by %zu KiB\n", sent,
              flood.size(), (resident_bytes() - rss_before) / 1024);
  EXPECT_LT(sent, flood.size()) << "the peer was never held back";
  // Now the host takes everything, in order, and the peer gets to send the rest.
  std::size_t received = 0;
  bool in_order = true;
  deadline = Clock::now() + 60s;
  while (received < kMessages && Clock::now() < deadline) {
    SarvikStatus st = sarvik_update(ctx, client);
    if (st == SARVIK_STATUS_OPEN_HAS_DATA) {
      std::string m = slot(ctx, client);
      in_order = in_order && m == std::string(1, static_cast<char>('a' + received % 26));
      ++received;
      continue;
    }
    ASSERT_EQ(st, SARVIK_STATUS_OPEN_IDLE);
    push(1ms);
  }
  EXPECT_EQ(received, kMessages);
  EXPECT_TRUE(in_order);
  EXPECT_EQ(sent, flood.size());
}

}  // namespace
