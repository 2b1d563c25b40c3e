// sarvik_try_send against a raw TCP peer: the sends made while a connection is still opening are
// queued up to the queue's bound, the one beyond it is refused, and the queued ones arrive.

#include "tcp_test_util.h"

namespace {

using namespace sarvik::test;

TEST_F(ContextTest, TrySendWhileOpeningRefusesTheOneBeyondTheBound) {
  FullListener full(Family::V4);  // the connection stays unanswered until the filler goes
  SarvikHandle h = sarvik_open_tcp(ctx, loopback_address(full.port()).c_str());
  int queued = 0;
  for (int i = 0; i < 101; ++i) queued += sarvik_try_send(ctx, h, "0123456789") ? 1 : 0;
  EXPECT_EQ(queued, 100);
  EXPECT_EQ(sarvik_status(ctx, h), SARVIK_STATUS_OPENING);

  Socket filler = accept_within(full.listener.fd());
  ASSERT_TRUE(filler.valid());
  Socket peer = accept_within(full.listener.fd());
  ASSERT_TRUE(peer.valid());
  std::string want;
  for (int i = 0; i < 100; ++i) want += "0123456789";
  ASSERT_EQ(poll_until(ctx, h, SARVIK_STATUS_OPEN_IDLE), SARVIK_STATUS_OPEN_IDLE);
  // Closing after the queued sends: the peer gets exactly those, then the end of the stream.
  sarvik_close(ctx, h);
  bool eof = false;
  EXPECT_EQ(recv_to_end(peer.fd(), &eof), want);
  EXPECT_TRUE(eof);
}

}  // namespace
