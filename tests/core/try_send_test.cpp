// sarvik_try_send / sarvik_try_send_binary: queued exactly when sarvik_send would queue, and the
// caller learns which.

#include <gtest/gtest.h>

#include "support/scripted.h"

namespace {

using namespace sarvik;
using namespace sarvik::test;

int drain(ReactorReceiver& rx) {
  std::optional<SarvikMessage> m;
  int n = 0;
  while (rx.try_receive(m) == QueuePoll::Message) ++n;
  return n;
}

TEST(TrySend, FalseExactlyWhenTheMessageIsDropped) {
  ::SarvikContext* c = sarvik_init();
  Scripted s = open_scripted(c);
  const uint8_t byte = 7;
  for (int i = 0; i < 100; ++i) {
    bool queued = i % 2 == 0 ? sarvik_try_send(c, s.handle, "x")
                             : sarvik_try_send_binary(c, s.handle, &byte, 1);
    ASSERT_TRUE(queued) << i;
  }
  EXPECT_FALSE(sarvik_try_send(c, s.handle, "101st"));
  EXPECT_FALSE(sarvik_try_send_binary(c, s.handle, nullptr, 0));
  // The task takes one: there is room for exactly one again.
  std::optional<SarvikMessage> m;
  ASSERT_EQ(s.channels.rx.try_receive(m), QueuePoll::Message);
  EXPECT_TRUE(sarvik_try_send_binary(c, s.handle, nullptr, 0));
  EXPECT_FALSE(sarvik_try_send(c, s.handle, "full again"));
  EXPECT_EQ(drain(s.channels.rx), 100);

  // What was queued is what sarvik_send queues.
  ASSERT_TRUE(sarvik_try_send(c, s.handle, "a\xC3\x28"));
  const uint8_t bytes[] = {0, 255};
  ASSERT_TRUE(sarvik_try_send_binary(c, s.handle, bytes, 2));
  ASSERT_EQ(s.channels.rx.try_receive(m), QueuePoll::Message);
  EXPECT_EQ(std::get<Text>(*m).text, "a\xEF\xBF\xBD(");
  ASSERT_EQ(s.channels.rx.try_receive(m), QueuePoll::Message);
  EXPECT_EQ(std::get<Binary>(*m).bytes, (Bytes{0, 255}));

  // No socket: the invalid handle, a closed handle, a handle of another generation.
  EXPECT_FALSE(sarvik_try_send(c, SARVIK_INVALID_HANDLE, "x"));
  EXPECT_FALSE(sarvik_try_send(c, s.handle + (uint64_t{2} << 32), "x"));
  Scripted closed = open_scripted(c);
  sarvik_close(c, closed.handle);
  EXPECT_FALSE(sarvik_try_send(c, closed.handle, "x"));
  EXPECT_FALSE(sarvik_try_send_binary(c, closed.handle, &byte, 1));
  sarvik_shutdown(c);
}

TEST(TrySend, FalseOnceTheTaskIsGoneOrTheSocketEnded) {
  ::SarvikContext* c = sarvik_init();
  // The task dropped its channels; the host has not updated yet.
  Scripted gone = open_scripted(c);
  { ReactorChannels drop = std::move(gone.channels); }
  EXPECT_FALSE(sarvik_try_send(c, gone.handle, "x"));
  EXPECT_EQ(sarvik_status(c, gone.handle), SARVIK_STATUS_OPENING);

  // Ended with Error (seen by an update): the socket keeps no channels.
  Scripted failed = open_scripted(c);
  send_error(std::move(failed.channels.tx), "boom");
  ASSERT_EQ(sarvik_update(c, failed.handle), SARVIK_STATUS_ERROR);
  EXPECT_FALSE(sarvik_try_send(c, failed.handle, "x"));

  // Ended with Disconnect, while its receiving end is still alive.
  Scripted ended = open_scripted(c);
  send_disconnect(std::move(ended.channels.tx));
  ASSERT_EQ(sarvik_update(c, ended.handle), SARVIK_STATUS_CLOSED);
  EXPECT_FALSE(sarvik_try_send(c, ended.handle, "x"));
  EXPECT_EQ(drain(ended.channels.rx), 0);
  sarvik_shutdown(c);
}

}  // namespace
