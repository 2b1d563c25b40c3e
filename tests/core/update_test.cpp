// The update cycle and the data slot, driven through the C interface by a scripted task.

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <thread>

#include "support/child.h"
#include "support/host.h"
#include "support/scripted.h"

namespace {

using namespace sarvik;
using namespace sarvik::test;

class UpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    c = sarvik_init();
    s.emplace(open_scripted(c));
    h = s->handle;
  }
  void TearDown() override { sarvik_shutdown(c); }
  void push(SarvikMessage m) { ASSERT_TRUE(s->channels.tx.send(std::move(m))); }
  void end_task() { s.reset(); }

  ::SarvikContext* c = nullptr;
  std::optional<Scripted> s;
  SarvikHandle h = 0;
};

TEST_F(UpdateTest, OpeningUntilConnectThenIdle) {
  EXPECT_EQ(sarvik_update(c, h), SARVIK_STATUS_OPENING);
  EXPECT_EQ(sarvik_status(c, h), SARVIK_STATUS_OPENING);
  push(Connect{});
  EXPECT_EQ(sarvik_update(c, h), SARVIK_STATUS_OPEN_IDLE);
  EXPECT_EQ(sarvik_update(c, h), SARVIK_STATUS_OPEN_IDLE);
  EXPECT_EQ(sarvik_status(c, h), SARVIK_STATUS_OPEN_IDLE);
}

TEST_F(UpdateTest, TextFillsTheSlotUntilTheNextEmptyUpdate) {
  push(Connect{});
  push(Text{"hello"});
  EXPECT_EQ(sarvik_update(c, h), SARVIK_STATUS_OPEN_IDLE);
  EXPECT_EQ(sarvik_update(c, h), SARVIK_STATUS_OPEN_HAS_DATA);
  EXPECT_EQ(sarvik_get_data_size(c, h), 5u);
  uint8_t small[4] = {9, 9, 9, 9};
  EXPECT_EQ(sarvik_get_data(c, h, small, 4), 5u);
  EXPECT_EQ(small[0], 9);  // too small: nothing written
  uint8_t exact[5] = {};
  EXPECT_EQ(sarvik_get_data(c, h, exact, 5), 5u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(exact), 5), "hello");
  EXPECT_EQ(slot(c, h), "hello");  // reading does not consume
  EXPECT_EQ(sarvik_update(c, h), SARVIK_STATUS_OPEN_IDLE);
  EXPECT_EQ(sarvik_get_data_size(c, h), 0u);
  EXPECT_EQ(sarvik_unsafe_get_data_ptr(c, h), nullptr);
  EXPECT_EQ(sarvik_status(c, h), SARVIK_STATUS_OPEN_HAS_DATA);  // stored status stays
}

TEST_F(UpdateTest, DataBeforeConnectGoesStraightToHasData) {
  push(Binary{Bytes{1, 2, 3}});
  EXPECT_EQ(sarvik_update(c, h), SARVIK_STATUS_OPEN_HAS_DATA);
  EXPECT_EQ(slot(c, h), std::string("\x01\x02\x03", 3));
}

TEST_F(UpdateTest, EachUpdateTakesExactlyOneMessage) {
  push(Text{"one"});
  push(Text{"two"});
  EXPECT_EQ(sarvik_update(c, h), SARVIK_STATUS_OPEN_HAS_DATA);
  EXPECT_EQ(slot(c, h), "one");
  EXPECT_EQ(sarvik_update(c, h), SARVIK_STATUS_OPEN_HAS_DATA);
  EXPECT_EQ(slot(c, h), "two");
}

TEST_F(UpdateTest, ZeroLengthPayloadHasAPointer) {
  push(Binary{});
  EXPECT_EQ(sarvik_update(c, h), SARVIK_STATUS_OPEN_HAS_DATA);
  EXPECT_EQ(sarvik_get_data_size(c, h), 0u);
  EXPECT_NE(sarvik_unsafe_get_data_ptr(c, h), nullptr);
  uint8_t d;
  EXPECT_EQ(sarvik_get_data(c, h, &d, 0), 0u);
}

TEST_F(UpdateTest, ErrorIsFinalAndKeepsItsText) {
  push(Text{"before"});
  send_error(std::move(s->channels.tx), "boom");
  EXPECT_EQ(sarvik_update(c, h), SARVIK_STATUS_OPEN_HAS_DATA);
  EXPECT_EQ(sarvik_update(c, h), SARVIK_STATUS_ERROR);
  EXPECT_EQ(slot(c, h), "boom");
  EXPECT_EQ(sarvik_update(c, h), SARVIK_STATUS_ERROR);
  EXPECT_EQ(sarvik_update_blocking(c, h), SARVIK_STATUS_ERROR);  // returns at once
  EXPECT_EQ(slot(c, h), "boom");
  sarvik_clear_data(c, h);
  EXPECT_EQ(sarvik_unsafe_get_data_ptr(c, h), nullptr);
  EXPECT_EQ(sarvik_status(c, h), SARVIK_STATUS_ERROR);
}

TEST_F(UpdateTest, DisconnectAndTaskEndBothClose) {
  push(Connect{});
  push(Disconnect{});
  EXPECT_EQ(sarvik_update(c, h), SARVIK_STATUS_OPEN_IDLE);
  EXPECT_EQ(sarvik_update(c, h), SARVIK_STATUS_CLOSED);
  EXPECT_EQ(sarvik_update_blocking(c, h), SARVIK_STATUS_CLOSED);

  Scripted other = open_scripted(c);
  { ReactorSender gone = std::move(other.channels.tx); }  // ends without a Disconnect
  EXPECT_EQ(sarvik_update(c, other.handle), SARVIK_STATUS_CLOSED);
  // Sends to an ended socket are dropped without effect.
  sarvik_send(c, other.handle, "ignored");
  std::optional<SarvikMessage> m;
  EXPECT_EQ(other.channels.rx.try_receive(m), QueuePoll::Closed);
}

TEST_F(UpdateTest, FileMessagesBackFromATaskAreIgnored) {
  push(Text{"x"});
  push(FileAdd{"a", {}});
  EXPECT_EQ(sarvik_update(c, h), SARVIK_STATUS_OPEN_HAS_DATA);
  EXPECT_EQ(sarvik_update(c, h), SARVIK_STATUS_OPEN_IDLE);
  EXPECT_EQ(slot(c, h), "x");  // left unchanged
  push(FileRemove{"a"});
  EXPECT_EQ(sarvik_update(c, h), SARVIK_STATUS_OPEN_IDLE);
}

TEST_F(UpdateTest, NewClientMakesASocketOfItsOwn) {
  push(Connect{});
  auto [client_host, client_reactor] = create_channels();
  push(NewClient{std::move(client_host), "[::1]:50432"});
  EXPECT_EQ(sarvik_get_connected_client_handle(c, h), SARVIK_INVALID_HANDLE);
  EXPECT_EQ(sarvik_update(c, h), SARVIK_STATUS_OPEN_IDLE);
  EXPECT_EQ(sarvik_update(c, h), SARVIK_STATUS_OPEN_NEW_CLIENT);
  EXPECT_EQ(slot(c, h), "[::1]:50432");
  SarvikHandle client = sarvik_get_connected_client_handle(c, h);
  EXPECT_FALSE(sarvik_handle_is_valid(client));
  EXPECT_EQ(client, 0x0000000100000002u);
  EXPECT_EQ(sarvik_status(c, client), SARVIK_STATUS_OPEN_IDLE);

  // The client is an ordinary socket: its own queues, its own data.
  ASSERT_TRUE(client_reactor.tx.send(Text{"from client"}));
  EXPECT_EQ(sarvik_update(c, client), SARVIK_STATUS_OPEN_HAS_DATA);
  EXPECT_EQ(slot(c, client), "from client");
  sarvik_send(c, client, "to client");
  std::optional<SarvikMessage> m;
  ASSERT_EQ(client_reactor.rx.try_receive(m), QueuePoll::Message);
  EXPECT_EQ(std::get<Text>(*m).text, "to client");

  // The listener keeps naming its last client, even after that client is closed.
  sarvik_close(c, client);
  EXPECT_EQ(sarvik_get_connected_client_handle(c, h), client);
  EXPECT_EQ(sarvik_update(c, h), SARVIK_STATUS_OPEN_IDLE);
}

// A client's task may speak, and even end, before the listener's update takes the client in:
// what it sent waits for the client's first updates.
TEST_F(UpdateTest, ClientThatSpokeBeforeItsSocketExistedIsHeard) {
  auto [client_host, client_reactor] = create_channels();
  ASSERT_TRUE(client_reactor.tx.send(Text{"early"}));
  { ReactorSender gone = std::move(client_reactor.tx); }
  push(NewClient{std::move(client_host), "127.0.0.1:50433"});
  EXPECT_EQ(sarvik_update(c, h), SARVIK_STATUS_OPEN_NEW_CLIENT);
  SarvikHandle client = sarvik_get_connected_client_handle(c, h);
  EXPECT_EQ(sarvik_update(c, client), SARVIK_STATUS_OPEN_HAS_DATA);
  EXPECT_EQ(slot(c, client), "early");
  EXPECT_EQ(sarvik_update(c, client), SARVIK_STATUS_CLOSED);
}

// A frame loop over many idle sockets while another thread plays all their tasks: each message
// and each end reaches its own handle's next updates, in order, wherever the socket lies in the
// table. Run under TSan too: the host's idle updates read only what the senders publish.
TEST(UpdateMany, MessagesFromAnotherThreadReachTheirOwnHandlesInOrder) {
  Context ctx;
  constexpr int kSockets = 300;
  constexpr int kRounds = 20;
  std::vector<SarvikHandle> handles;
  std::vector<ReactorSender> senders;
  std::vector<ReactorReceiver> receivers;  // kept, so that host sends are not what ends a task
  for (int i = 0; i < kSockets; ++i) {
    Scripted s = open_scripted(ctx);
    EXPECT_EQ(sarvik_update(ctx, s.handle), SARVIK_STATUS_OPENING);  // leaves its idle answer
    handles.push_back(s.handle);
    senders.push_back(std::move(s.channels.tx));
    receivers.push_back(std::move(s.channels.rx));
  }
  std::jthread tasks([&senders] {
    // Round by round, each round in another order over the sockets; then every task ends.
    std::vector<int> order(kSockets);
    for (int i = 0; i < kSockets; ++i) order[i] = i;
    std::uint64_t seed = 99;
    for (int r = 0; r < kRounds; ++r) {
      for (int i = kSockets - 1; i > 0; --i) {
        seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
        std::swap(order[i], order[(seed >> 33) % (i + 1)]);
      }
      for (int i : order) ASSERT_TRUE(senders[i].send(Text{std::to_string(r)}));
    }
    senders.clear();
  });
  std::vector<int> next(kSockets, 0);
  std::vector<bool> closed(kSockets, false);
  int open = kSockets;
  const auto deadline = std::chrono::steady_clock::now() + kDefaultWait;
  while (open > 0 && std::chrono::steady_clock::now() < deadline) {
    for (int i = 0; i < kSockets; ++i) {
      if (closed[i]) continue;
      SarvikStatus st = sarvik_update(ctx, handles[i]);
      if (st == SARVIK_STATUS_OPEN_HAS_DATA) {
        ASSERT_EQ(slot(ctx, handles[i]), std::to_string(next[i])) << "socket " << i;
        ++next[i];
      } else if (st == SARVIK_STATUS_CLOSED) {
        closed[i] = true;
        --open;
        EXPECT_EQ(next[i], kRounds) << "socket " << i;
      } else {
        // Nothing new: Opening until its first message, OpenIdle after it.
        ASSERT_EQ(st, next[i] == 0 ? SARVIK_STATUS_OPENING : SARVIK_STATUS_OPEN_IDLE)
            << "socket " << i;
      }
    }
  }
  tasks.join();
  EXPECT_EQ(open, 0);
}

// The pointer stays valid while other sockets are opened and closed: growing the table must not
// move the data slot. Short texts live inside the string object, so they are the ones at risk.
TEST(UpdateData, PointerSurvivesOtherSocketsComingAndGoing) {
  struct Case {
    const char* what;
    std::function<SarvikMessage(std::optional<ReactorChannels>&)> make;
    SarvikStatus status;
    std::string payload;
  };
  const Case cases[] = {
      {"client address", [](auto& client) {
         auto [host, reactor] = create_channels();
         client.emplace(std::move(reactor));
         return SarvikMessage(NewClient{std::move(host), "127.0.0.1:50312"});
       },
       SARVIK_STATUS_OPEN_NEW_CLIENT, "127.0.0.1:50312"},
      {"short text", [](auto&) { return SarvikMessage(Text{"hello"}); },
       SARVIK_STATUS_OPEN_HAS_DATA, "hello"},
      {"long text", [](auto&) { return SarvikMessage(Text{std::string(100, 't')}); },
       SARVIK_STATUS_OPEN_HAS_DATA, std::string(100, 't')},
      {"short binary", [](auto&) { return SarvikMessage(Binary{Bytes{1, 2, 3}}); },
       SARVIK_STATUS_OPEN_HAS_DATA, "\x01\x02\x03"},
      {"error text", [](auto&) { return SarvikMessage(Error{"it broke"}); },
       SARVIK_STATUS_ERROR, "it broke"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    ::SarvikContext* ctx = sarvik_init();
    Scripted owner = open_scripted(ctx);
    std::optional<ReactorChannels> client;
    ASSERT_TRUE(owner.channels.tx.send(k.make(client)));
    ASSERT_EQ(sarvik_update(ctx, owner.handle), k.status);
    const uint8_t* p = sarvik_unsafe_get_data_ptr(ctx, owner.handle);
    ASSERT_NE(p, nullptr);
    // Enough opens to grow the table many times over; every third one closed again.
    for (int i = 0; i < 300; ++i) {
      SarvikHandle other = sarvik_open_tcp(ctx, "not an address");
      if (i % 3 == 0) sarvik_close(ctx, other);
    }
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(p), k.payload.size()), k.payload);
    EXPECT_EQ(sarvik_unsafe_get_data_ptr(ctx, owner.handle), p);
    sarvik_shutdown(ctx);
  }
}

TEST_F(UpdateTest, BlockingUpdateWaitsForTheNextMessage) {
  std::thread later([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    ASSERT_TRUE(s->channels.tx.send(Text{"late"}));
  });
  EXPECT_EQ(sarvik_update_blocking(c, h), SARVIK_STATUS_OPEN_HAS_DATA);
  EXPECT_EQ(slot(c, h), "late");
  later.join();
}

TEST_F(UpdateTest, HandlesThatNameNothingGiveNeutralResults) {
  for (SarvikHandle bad : {SarvikHandle{0}, SARVIK_INVALID_HANDLE, SarvikHandle{0x0000000100000009u},
                           SarvikHandle{0x0000000300000001u}}) {
    EXPECT_EQ(sarvik_update(c, bad), SARVIK_STATUS_INVALID_HANDLE);
    EXPECT_EQ(sarvik_update_blocking(c, bad), SARVIK_STATUS_INVALID_HANDLE);
    EXPECT_EQ(sarvik_status(c, bad), SARVIK_STATUS_INVALID_HANDLE);
    EXPECT_EQ(sarvik_get_data_size(c, bad), 0u);
    EXPECT_EQ(sarvik_get_data(c, bad, nullptr, 0), 0u);
    EXPECT_EQ(sarvik_unsafe_get_data_ptr(c, bad), nullptr);
    EXPECT_EQ(sarvik_get_connected_client_handle(c, bad), SARVIK_INVALID_HANDLE);
    EXPECT_EQ(sarvik_get_data_kind(c, bad), SARVIK_DATA_NONE);
    EXPECT_EQ(sarvik_get_error_kind(c, bad), SARVIK_ERROR_NONE);
    EXPECT_EQ(sarvik_get_close_code(c, bad), 0u);
    uint8_t buf[64] = {};
    EXPECT_EQ(sarvik_get_local_address(c, bad, buf, sizeof buf), 0u);
    EXPECT_EQ(sarvik_get_close_reason(c, bad, buf, sizeof buf), 0u);
    EXPECT_EQ(sarvik_get_request_head(c, bad, nullptr, 0), 0u);
    EXPECT_EQ(sarvik_get_protocol(c, bad, nullptr, 0), 0u);
    EXPECT_FALSE(sarvik_try_send(c, bad, "x"));
    EXPECT_FALSE(sarvik_try_send_binary(c, bad, buf, 1));
    sarvik_clear_data(c, bad);
    sarvik_send(c, bad, "x");
    sarvik_close_with(c, bad, 1000, "x");
    sarvik_close(c, bad);
  }
  // The even-version alias of the live handle still names it.
  EXPECT_EQ(sarvik_status(c, h & 0xFFFFFFFFu), SARVIK_STATUS_OPENING);
}

// What a task states about its socket, read as sarvik_get_data reads the slot: the length
// always, the bytes only into a destination that holds them all, never a terminator.
TEST_F(UpdateTest, FactsCopyOnlyIntoADestinationThatHoldsThem) {
  using Getter = uint32_t (*)(::SarvikContext*, SarvikHandle, uint8_t*, uint32_t);
  struct Case {
    const char* name;
    Getter get;
    std::function<void(SocketFacts&, std::string)> set;
  };
  const Case cases[] = {
      {"local address", sarvik_get_local_address,
       [](SocketFacts& f, std::string t) { f.set_local_address(std::move(t)); }},
      {"close reason", sarvik_get_close_reason,
       [](SocketFacts& f, std::string t) { f.set_close(4000, std::move(t)); }},
      {"request head", sarvik_get_request_head,
       [](SocketFacts& f, std::string t) { f.set_request_head(std::move(t)); }},
      {"protocol", sarvik_get_protocol,
       [](SocketFacts& f, std::string t) { f.set_protocol(std::move(t)); }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    uint8_t buf[16];
    std::memset(buf, '#', sizeof buf);
    EXPECT_EQ(k.get(c, h, buf, sizeof buf), 0u);  // not stated yet
    EXPECT_EQ(buf[0], '#');
    const std::string text = "0123456789";
    k.set(s->channels.tx.facts(), text);
    EXPECT_EQ(k.get(c, h, nullptr, 0), text.size());  // a zero-byte destination asks the length
    EXPECT_EQ(k.get(c, h, buf, 9), text.size());      // one byte short: nothing copied
    EXPECT_EQ(buf[0], '#');
    EXPECT_EQ(k.get(c, h, buf, sizeof buf), text.size());
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), text.size()), text);
    EXPECT_EQ(buf[text.size()], '#');  // no terminator
  }
  EXPECT_EQ(sarvik_get_close_code(c, h), 4000u);
  // The facts outlive the task, not the handle.
  end_task();
  EXPECT_EQ(sarvik_get_protocol(c, h, nullptr, 0), 10u);
  sarvik_close(c, h);
  EXPECT_EQ(sarvik_get_protocol(c, h, nullptr, 0), 0u);
  EXPECT_EQ(sarvik_get_close_code(c, h), 0u);
}

TEST(UpdateLog, LinesOfTheUpdateCycle) {
  auto r = run_child(
      [] {
        ::SarvikContext* c = sarvik_init();
        Scripted s = open_scripted(c);
        (void)s.channels.tx.send(Text{"abc"});
        (void)s.channels.tx.send(Binary{Bytes(7)});
        (void)s.channels.tx.send(FileRemove{"x"});
        send_error(std::move(s.channels.tx), "it broke");
        for (int i = 0; i < 4; ++i) sarvik_update(c, s.handle);
        sarvik_close(c, s.handle);
        sarvik_shutdown(c);
      },
      {{"SARVIK_LOG", "debug"}});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  for (const char* want :
       {"DEBUG sarvik::context] Socket text message 3 bytes",
        "DEBUG sarvik::context] Socket binary message 7 bytes",
        "WARN  sarvik::context] Received FileAdd or FileRemove back from socket?",
        "ERROR sarvik::context] Socket error: it broke",
        "DEBUG sarvik::context] Removing handle: SocketHandle(1v1)"}) {
    EXPECT_EQ(lines_with(r.err, want).size(), 1u) << want << "\n" << r.err;
  }
}

}  // namespace
