// sarvik_get_data_kind: what the data slot holds, changing exactly when the slot does.

#include <gtest/gtest.h>

#include "support/child.h"
#include "support/host.h"
#include "support/net.h"
#include "support/process.h"
#include "support/scripted.h"

namespace {

using namespace sarvik;
using namespace sarvik::test;

// Copies the characters as they are with no terminator added, so "raw" becomes three bytes.
Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// The test plays the socket's task through s.channels.tx and the host through the sarvik_ calls.
// Everything is queued up front and each sarvik_update takes one message, so the slot and its kind
// can be checked after every step.
TEST(DataKind, FollowsEachMessageAndEveryWayTheSlotEmpties) {
  ::SarvikContext* c = sarvik_init();
  Scripted s = open_scripted(c);
  EXPECT_EQ(sarvik_get_data_kind(c, s.handle), SARVIK_DATA_NONE);
  ASSERT_TRUE(s.channels.tx.send(Text{"request line"}));
  ASSERT_TRUE(s.channels.tx.send(Binary{bytes("raw")}));
  // With the second field set, the payload counts as text although it travels as Binary; the
  // matching step below expects SARVIK_DATA_TEXT.
  ASSERT_TRUE(s.channels.tx.send(Binary{bytes("a text message"), true}));
  // An empty payload is still data. Its slot reads "" just like an emptied one, so only the kind,
  // TEXT against NONE, tells the two apart.
  ASSERT_TRUE(s.channels.tx.send(Binary{Bytes{}, true}));
  ASSERT_TRUE(s.channels.tx.send(Connect{}));

  struct Step {
    SarvikStatus status;
    SarvikDataKind kind;
    std::string slot;
  };
  // Same order as the sends above: five messages, then a sixth update that finds the queue empty.
  const Step steps[] = {
      {SARVIK_STATUS_OPEN_HAS_DATA, SARVIK_DATA_TEXT, "request line"},
      {SARVIK_STATUS_OPEN_HAS_DATA, SARVIK_DATA_BINARY, "raw"},
      {SARVIK_STATUS_OPEN_HAS_DATA, SARVIK_DATA_TEXT, "a text message"},
      {SARVIK_STATUS_OPEN_HAS_DATA, SARVIK_DATA_TEXT, ""},
      // Connect leaves the slot as it was, and so its kind.
      {SARVIK_STATUS_OPEN_IDLE, SARVIK_DATA_TEXT, ""},
      // Nothing waiting: the slot empties.
      {SARVIK_STATUS_OPEN_IDLE, SARVIK_DATA_NONE, ""},
  };
  for (const Step& step : steps) {
    // A wrong status stops the test, because every later step would then be compared with the
    // wrong message.
    ASSERT_EQ(sarvik_update(c, s.handle), step.status) << step.slot;
    EXPECT_EQ(sarvik_get_data_kind(c, s.handle), step.kind) << step.slot;
    EXPECT_EQ(slot(c, s.handle), step.slot);
  }

  ASSERT_TRUE(s.channels.tx.send(Binary{bytes("x")}));
  ASSERT_EQ(sarvik_update(c, s.handle), SARVIK_STATUS_OPEN_HAS_DATA);
  // Here the slot is emptied by the host's own call, with no update in between.
  sarvik_clear_data(c, s.handle);
  EXPECT_EQ(sarvik_get_data_kind(c, s.handle), SARVIK_DATA_NONE);

  // The last payload stays through CLOSED, kind and all.
  ASSERT_TRUE(s.channels.tx.send(Binary{bytes("last")}));
  // The sender is moved away, so this has to be the last use of s.channels.tx. The payload queued
  // before it still arrives first, which is why two updates follow: one for "last", one for the
  // close.
  send_disconnect(std::move(s.channels.tx));
  ASSERT_EQ(sarvik_update(c, s.handle), SARVIK_STATUS_OPEN_HAS_DATA);
  ASSERT_EQ(sarvik_update(c, s.handle), SARVIK_STATUS_CLOSED);
  EXPECT_EQ(sarvik_get_data_kind(c, s.handle), SARVIK_DATA_BINARY);

  // A new socket is needed, since the first is closed and its sender is gone.
  Scripted failed = open_scripted(c);
  send_error(std::move(failed.channels.tx), "boom");
  ASSERT_EQ(sarvik_update(c, failed.handle), SARVIK_STATUS_ERROR);
  EXPECT_EQ(sarvik_get_data_kind(c, failed.handle), SARVIK_DATA_ERROR);
  EXPECT_EQ(sarvik_update(c, failed.handle), SARVIK_STATUS_ERROR);  // final: kept
  EXPECT_EQ(sarvik_get_data_kind(c, failed.handle), SARVIK_DATA_ERROR);

  sarvik_close(c, failed.handle);
  // After the close the handle names no socket, so it reads NONE just as SARVIK_INVALID_HANDLE
  // does.
  EXPECT_EQ(sarvik_get_data_kind(c, failed.handle), SARVIK_DATA_NONE);
  EXPECT_EQ(sarvik_get_data_kind(c, SARVIK_INVALID_HANDLE), SARVIK_DATA_NONE);
  sarvik_shutdown(c);
}

// Against raw sockets: a TCP listener's accepted client, TCP bytes, a refused connection, and a
// dynamic HTTP server's request (line and header block as text, body as bytes).
TEST(DataKind, WhatEachSocketKindDelivers) {
  ::SarvikContext* ctx = sarvik_init();
  std::uint16_t port = free_port();
  std::string address = loopback_address(port);
  SarvikHandle listener = sarvik_listen_tcp(ctx, address.c_str());
  // Waiting until the listener is idle and open keeps the plain connect below from running ahead
  // of it.
  ASSERT_EQ(poll_until(ctx, listener, SARVIK_STATUS_OPEN_IDLE), SARVIK_STATUS_OPEN_IDLE);
  Socket peer = connect_to(port);
  ASSERT_TRUE(peer.valid());
  ASSERT_EQ(poll_until(ctx, listener, SARVIK_STATUS_OPEN_NEW_CLIENT),
            SARVIK_STATUS_OPEN_NEW_CLIENT);
  // The address belongs to the listener's slot, while the bytes the peer sends later arrive under
  // the client's own handle.
  EXPECT_EQ(sarvik_get_data_kind(ctx, listener), SARVIK_DATA_CLIENT_ADDRESS);
  SarvikHandle client = sarvik_get_connected_client_handle(ctx, listener);
  ASSERT_TRUE(send_all(peer.fd(), "bytes"));
  ASSERT_EQ(poll_until(ctx, client, SARVIK_STATUS_OPEN_HAS_DATA), SARVIK_STATUS_OPEN_HAS_DATA);
  EXPECT_EQ(sarvik_get_data_kind(ctx, client), SARVIK_DATA_BINARY);

  SarvikHandle refused = sarvik_open_tcp(ctx, loopback_address(free_port()).c_str());
  ASSERT_EQ(poll_until(ctx, refused, SARVIK_STATUS_ERROR), SARVIK_STATUS_ERROR);
  EXPECT_EQ(sarvik_get_data_kind(ctx, refused), SARVIK_DATA_ERROR);

  std::uint16_t http_port = free_port();
  SarvikHandle server = sarvik_serve_dynamic_http(ctx, loopback_address(http_port).c_str(), false);
  Socket http = connect_when_ready(http_port);
  ASSERT_TRUE(http.valid());
  ASSERT_TRUE(send_all(http.fd(), "POST /x HTTP/1.1\r\nHost: t\r\nContent-Length: 2\r\n\r\nhi"));
  ASSERT_EQ(poll_until(ctx, server, SARVIK_STATUS_OPEN_NEW_CLIENT), SARVIK_STATUS_OPEN_NEW_CLIENT);
  SarvikHandle request = sarvik_get_connected_client_handle(ctx, server);
  // One request comes as three deliveries: the request line, the header block, then the two body
  // bytes "hi" that Content-Length announces. Each turn of the loop polls for the next one.
  const SarvikDataKind want[] = {SARVIK_DATA_TEXT, SARVIK_DATA_TEXT, SARVIK_DATA_BINARY};
  for (SarvikDataKind kind : want) {
    ASSERT_EQ(poll_until(ctx, request, SARVIK_STATUS_OPEN_HAS_DATA), SARVIK_STATUS_OPEN_HAS_DATA);
    EXPECT_EQ(sarvik_get_data_kind(ctx, request), kind) << slot(ctx, request);
  }
  sarvik_shutdown(ctx);
}

}  // namespace
