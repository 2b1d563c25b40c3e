// The WebSocket extensions against Python websockets and raw sockets: text told from binary,
// close codes both ways, handshake headers and subprotocols, the request head, and the options
// (connect and idle time limits, the message limit, refused options).

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "support/child.h"
#include "support/host.h"
#include "support/net.h"
#include "support/process.h"
#include "support/wire.h"
#include "ws_util.h"

namespace {

using namespace sarvik::test;

// Asks twice: a null buffer of size 0 yields the length, then a buffer of exactly that length must
// report the same number again. With length 0 the second call is skipped and the result is an
// empty string, so a caller cannot tell "no text" from "empty text" here.
std::string text_of(::SarvikContext* c, SarvikHandle h,
                    uint32_t (*get)(::SarvikContext*, SarvikHandle, uint8_t*, uint32_t)) {
  uint32_t n = get(c, h, nullptr, 0);
  std::string out(n, '\0');
  if (n > 0) EXPECT_EQ(get(c, h, reinterpret_cast<uint8_t*>(out.data()), n), n);
  return out;
}

// A websockets client that connects to our listener (optionally offering subprotocols).
struct PythonClient {
  // Left public because the tests drive the client through it, writing a command line and reading
  // the answer line.
  Process p;
  explicit PythonClient(const std::string& url, const std::string& subprotocols = "")
      : p(peer_argv(subprotocols.empty() ? std::vector<std::string>{"client", url}
                                         : std::vector<std::string>{"client", url, "--subprotocols",
                                                                    subprotocols})) {}
  // Blocks for one line of output. A client that ends without printing, or prints something else,
  // gives false.
  bool ready() { return p.read_line() == "READY"; }
};

// The listener's next client, once `client` is through its handshake and the host has it.
SarvikHandle accept_client(::SarvikContext* ctx, SarvikHandle listener, PythonClient& client) {
  // All three ways to fail end in SARVIK_INVALID_HANDLE, so a caller needs a single ASSERT_NE
  // before using the handle.
  if (!client.ready()) return SARVIK_INVALID_HANDLE;
  if (poll_until(ctx, listener, SARVIK_STATUS_OPEN_NEW_CLIENT) != SARVIK_STATUS_OPEN_NEW_CLIENT) {
    return SARVIK_INVALID_HANDLE;
  }
  // The client's handle is asked for only after the listener has reported a new client. It then
  // has a state of its own and may still be in its handshake, hence the second poll, on c and not
  // on the listener.
  SarvikHandle c = sarvik_get_connected_client_handle(ctx, listener);
  if (poll_until(ctx, c, SARVIK_STATUS_OPEN_IDLE) != SARVIK_STATUS_OPEN_IDLE) {
    return SARVIK_INVALID_HANDLE;
  }
  return c;
}

// A fresh peer server and a client opened on it with `options`, once the peer has seen it
// connect; `h` is SARVIK_INVALID_HANDLE when it did not.
struct ConnectedPeer {
  // Must stay declared before h: members are initialized in declaration order, and h is opened on
  // the URL of this server.
  PeerServer server;
  SarvikHandle h;
  ConnectedPeer(::SarvikContext* ctx, const char* options)
      : h(sarvik_open_ws_ex(ctx, server.url().c_str(), options)) {
    // Reading the line also takes the peer's CONNECTED message out of the way, so the next
    // read_line in a test gets the answer to that test's own command. If the host side did not
    // open, the read is skipped and cannot block.
    if (poll_until(ctx, h, SARVIK_STATUS_OPEN_IDLE) != SARVIK_STATUS_OPEN_IDLE ||
        !server.p.read_line().has_value()) {
      h = SARVIK_INVALID_HANDLE;
    }
  }
};

std::uint16_t port_in(const std::string& address) {
  return static_cast<std::uint16_t>(std::stoi(address.substr(address.rfind(':') + 1)));
}

TEST(WsExt, TextAndBinaryMessagesAreToldApartBothWays) {
  Context ctx;
  PeerServer server;
  SarvikHandle h = sarvik_open_ws(ctx, server.url().c_str());
  ASSERT_EQ(poll_until(ctx, h, SARVIK_STATUS_OPEN_IDLE), SARVIK_STATUS_OPEN_IDLE);
  ASSERT_TRUE(server.p.read_line().has_value());  // CONNECTED
  // Payloads go to the peer as hex, so that bytes such as NUL fit into a line of text. All three
  // messages are written before the first is read, so the kind must belong to the message just
  // taken, not to the latest one to arrive.
  server.p.write_line("text " + hex("h\xc3\xa9llo"));
  // The length 3 is explicit because the first byte is NUL; built from the bare literal, the
  // string would be empty.
  server.p.write_line("binary " + hex(std::string("\0\1\2", 3)));
  // No hex after the command makes an empty text message. It must still arrive as a message of its
  // own, with a kind, rather than be swallowed.
  server.p.write_line("text ");
  ASSERT_EQ(next_data(ctx, h), "h\xc3\xa9llo");
  EXPECT_EQ(sarvik_get_data_kind(ctx, h), SARVIK_DATA_TEXT);
  ASSERT_EQ(next_data(ctx, h), std::string("\0\1\2", 3));
  EXPECT_EQ(sarvik_get_data_kind(ctx, h), SARVIK_DATA_BINARY);
  ASSERT_EQ(next_data(ctx, h), "");
  EXPECT_EQ(sarvik_get_data_kind(ctx, h), SARVIK_DATA_TEXT);

  // The listener's side, from a websockets client.
  SarvikHandle l = sarvik_listen_ws(ctx, "127.0.0.1:0");
  ASSERT_EQ(poll_until(ctx, l, SARVIK_STATUS_OPEN_IDLE), SARVIK_STATUS_OPEN_IDLE);
  // Port 0 leaves the choice to the system, so the address to connect to has to be read back from
  // the listener.
  std::string bound = text_of(ctx, l, sarvik_get_local_address);
  PythonClient client("ws://" + bound + "/");
  SarvikHandle c = accept_client(ctx, l, client);
  ASSERT_NE(c, SARVIK_INVALID_HANDLE);
  // Both messages carry the bytes 68 69, "hi", so nothing but the reported kind can tell them
  // apart.
  client.p.write_line("binary 6869");
  client.p.write_line("text 6869");
  ASSERT_EQ(next_data(ctx, c), "hi");
  EXPECT_EQ(sarvik_get_data_kind(ctx, c), SARVIK_DATA_BINARY);
  ASSERT_EQ(next_data(ctx, c), "hi");
  EXPECT_EQ(sarvik_get_data_kind(ctx, c), SARVIK_DATA_TEXT);
}

TEST(WsExt, ThePeersCloseCodeAndReason) {
  Context ctx;
  struct Case {
    const char* command;
    // The status the handle must end with: a closing handshake gives CLOSED, a connection that
    // just stops gives ERROR.
    SarvikStatus end;
    uint16_t code;
    std::string reason;
  };
  // The hex 627965 is "bye". A plain close is expected as 1000 with no reason, while "eof" ends
  // without a close frame and so gives 1006, a code that is reported locally and never travels in
  // a frame.
  const Case cases[] = {
      {"close_with 4001 627965", SARVIK_STATUS_CLOSED, 4001, "bye"},
      {"close", SARVIK_STATUS_CLOSED, 1000, ""},
      {"eof", SARVIK_STATUS_ERROR, 1006, ""},
  };
  for (const Case& c : cases) {
    PeerServer server;
    SarvikHandle h = sarvik_open_ws(ctx, server.url().c_str());
    ASSERT_EQ(poll_until(ctx, h, SARVIK_STATUS_OPEN_IDLE), SARVIK_STATUS_OPEN_IDLE);
    EXPECT_EQ(sarvik_get_close_code(ctx, h), 0) << "open";
    ASSERT_TRUE(server.p.read_line().has_value());
    server.p.write_line(c.command);
    EXPECT_EQ(until_end(ctx, h).status, c.end) << c.command;
    // Code and reason are read between the end of the connection and sarvik_close: before the end
    // the code is 0, and after the close the handle no longer knows it.
    EXPECT_EQ(sarvik_get_close_code(ctx, h), c.code) << c.command;
    EXPECT_EQ(text_of(ctx, h, sarvik_get_close_reason), c.reason) << c.command;
    sarvik_close(ctx, h);
    EXPECT_EQ(sarvik_get_close_code(ctx, h), 0) << "a closed handle";
  }
  // A handshake that never completes: 1006, as browsers report it.
  SarvikHandle refused =
      sarvik_open_ws(ctx, ("ws://127.0.0.1:" + std::to_string(free_port()) + "/").c_str());
  EXPECT_EQ(until_end(ctx, refused).status, SARVIK_STATUS_ERROR);
  EXPECT_EQ(sarvik_get_close_code(ctx, refused), 1006);
  // Not a WebSocket: no code.
  SarvikHandle tcp = sarvik_open_tcp(ctx, "127.0.0.1:1");
  EXPECT_EQ(until_end(ctx, tcp).status, SARVIK_STATUS_ERROR);
  // This handle failed to connect too, yet gives 0 and not 1006: the code depends on the handle
  // being a WebSocket, not on how it failed.
  EXPECT_EQ(sarvik_get_close_code(ctx, tcp), 0);
}

// A raw server that answers the handshake and then sends a close frame without a code.
TEST(WsExt, ACloseFrameWithoutACodeIs1005) {
  Socket listener = listen_loopback(Family::V4);
  std::uint16_t port = local_port(listener.fd());
  Context ctx;
  SarvikHandle h = sarvik_open_ws(ctx, ("ws://127.0.0.1:" + std::to_string(port) + "/").c_str());
  Socket conn = accept_within(listener.fd());
  ASSERT_TRUE(conn.valid());
  std::string request;
  // Reads one byte at a time so as to stop exactly at the end of the head. The assertion inside
  // matters: without it an ended connection would keep the loop spinning on empty reads.
  while (head_end(request) == std::string::npos) {
    std::string more = recv_exactly(conn.fd(), 1);
    ASSERT_FALSE(more.empty());
    request += more;
  }
  // The accept value depends on the key in the request, so the answer can only be built now. The
  // close frame leaves in the same send as the head, so the client may find it right behind the
  // handshake bytes and must not lose it.
  ASSERT_TRUE(send_all(conn.fd(),
                       "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                       "Connection: Upgrade\r\nSec-WebSocket-Accept: " +
                           ws_accept(ws_key(request)) + "\r\n\r\n" +
                           encode({kClose, "", true, 0, false})));
  // A close frame with an empty payload is still a proper close, hence CLOSED. 1005 stands for "no
  // code received" and is itself never put on the wire.
  EXPECT_EQ(until_end(ctx, h).status, SARVIK_STATUS_CLOSED);
  EXPECT_EQ(sarvik_get_close_code(ctx, h), 1005);
}

TEST(WsExt, CloseWithSendsTheHostsCodeAndReason) {
  Context ctx;
  struct Case {
    uint16_t code;
    std::string reason;
    std::string seen;  // "closed CODE HEX" at the peer
  };
  // Longer than a close frame can carry, to make the library cut it.
  const std::string long_reason(200, 'r');
  // A control frame holds at most 125 bytes and the code takes 2, so 123 of the 200 reason bytes
  // remain. 1005 and 2000 may not be sent: the frame goes out with no code, the peer reports 1005,
  // and the reason is dropped as well, since it cannot stand in a frame without a code.
  const Case cases[] = {
      {4002, "done", "closed 4002 " + hex("done")},
      {1000, "", "closed 1000 "},
      {1001, "caf\xc3\xa9", "closed 1001 " + hex("caf\xc3\xa9")},
      {4000, long_reason, "closed 4000 " + hex(long_reason.substr(0, 123))},
      {1005, "not sendable", "closed 1005 "},  // sent without a code
      {2000, "", "closed 1005 "},
  };
  for (const Case& c : cases) {
    PeerServer server;
    SarvikHandle h = sarvik_open_ws(ctx, server.url().c_str());
    ASSERT_EQ(poll_until(ctx, h, SARVIK_STATUS_OPEN_IDLE), SARVIK_STATUS_OPEN_IDLE);
    ASSERT_TRUE(server.p.read_line().has_value());
    // The request to report the close goes in first; its answer is read only after the host has
    // closed.
    server.p.write_line("wait_closed_reason");
    sarvik_close_with(ctx, h, c.code, c.reason.c_str());
    // The handle is gone as soon as the call returns, yet the frame must still reach the peer,
    // which the next line checks.
    EXPECT_EQ(sarvik_status(ctx, h), SARVIK_STATUS_INVALID_HANDLE);
    EXPECT_EQ(server.p.read_line(), c.seen) << c.code;
  }
  // A reason cut inside a character is cut before it instead.
  PeerServer server;
  SarvikHandle h = sarvik_open_ws(ctx, server.url().c_str());
  ASSERT_EQ(poll_until(ctx, h, SARVIK_STATUS_OPEN_IDLE), SARVIK_STATUS_OPEN_IDLE);
  ASSERT_TRUE(server.p.read_line().has_value());
  server.p.write_line("wait_closed_reason");
  // The limit of 123 would keep the first byte of the last character and lose its second, leaving
  // invalid UTF-8. The cut therefore moves back to 122 bytes.
  std::string reason = std::string(122, 'a') + "\xc3\xa9";  // 124 bytes, the last two one char
  sarvik_close_with(ctx, h, 4003, reason.c_str());
  EXPECT_EQ(server.p.read_line(), "closed 4003 " + hex(std::string(122, 'a')));
  // Other kinds of socket just close.
  SarvikHandle tcp = sarvik_listen_tcp(ctx, "127.0.0.1:0");
  // The code and the reason have no meaning for a TCP listener; the call must still end the
  // handle.
  sarvik_close_with(ctx, tcp, 1000, "x");
  EXPECT_EQ(sarvik_status(ctx, tcp), SARVIK_STATUS_INVALID_HANDLE);
}

TEST(WsExt, HeadersAndSubprotocolsOfTheClient) {
  Context ctx;
  PeerServer server({"--subprotocols", "chat,superchat"});
  // Options are key=value lines. The cookie's value holds "=" and ";" itself and has to reach the
  // server whole, and a key such as header or protocol may be repeated.
  SarvikHandle h = sarvik_open_ws_ex(ctx, server.url("/room").c_str(),
                                     "header=Authorization: Bearer tok3n\nheader=Cookie: a=1; b=2\n"
                                     "protocol=superchat\nprotocol=chat");
  ASSERT_EQ(poll_until(ctx, h, SARVIK_STATUS_OPEN_IDLE), SARVIK_STATUS_OPEN_IDLE);
  auto connected = server.p.read_line();
  ASSERT_TRUE(connected && connected->starts_with("CONNECTED /room ")) << *connected;
  server.p.write_line("header Authorization");
  EXPECT_EQ(server.p.read_line(), "header Bearer tok3n");
  server.p.write_line("header Cookie");
  EXPECT_EQ(server.p.read_line(), "header a=1; b=2");
  server.p.write_line("subprotocol");
  auto chosen = server.p.read_line();
  ASSERT_TRUE(chosen && chosen->starts_with("subprotocol ")) << *chosen;
  // Which of the two offers wins is left to the peer. The test asks only that one was chosen and
  // that both ends name the same one.
  EXPECT_NE(*chosen, "subprotocol -");
  EXPECT_EQ("subprotocol " + text_of(ctx, h, sarvik_get_protocol), *chosen);

  // Offering nothing the server knows: served without a subprotocol.
  PeerServer other({"--subprotocols", "chat"});
  SarvikHandle none = sarvik_open_ws_ex(ctx, other.url().c_str(), "protocol=mqtt");
  ASSERT_EQ(poll_until(ctx, none, SARVIK_STATUS_OPEN_IDLE), SARVIK_STATUS_OPEN_IDLE);
  // Length 0 is how the absence of a subprotocol shows; the connection opens all the same.
  EXPECT_EQ(sarvik_get_protocol(ctx, none, nullptr, 0), 0u);
}

TEST(WsExt, AServerThatChoosesASubprotocolNotOfferedIsRefused) {
  Socket listener = listen_loopback(Family::V4);
  std::uint16_t port = local_port(listener.fd());
  // The server needs its own thread, as this one is busy polling the host. It captures the
  // listener by reference and so must be joined before the test returns.
  std::thread server([&] {
    Socket conn = accept_within(listener.fd());
    std::string request;
    while (conn.valid() && head_end(request) == std::string::npos) {
      std::string more = recv_exactly(conn.fd(), 1);
      if (more.empty()) return;
      request += more;
    }
    send_all(conn.fd(),
             "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
             "Connection: Upgrade\r\nSec-WebSocket-Protocol: other\r\n"
             "Sec-WebSocket-Accept: " +
                 ws_accept(ws_key(request)) + "\r\n\r\n");
  });
  Context ctx;
  SarvikHandle h = sarvik_open_ws_ex(ctx, ("ws://127.0.0.1:" + std::to_string(port) + "/").c_str(),
                                     "protocol=chat");
  // The accept value in the answer is right, so the subprotocol "other" is the only thing left to
  // refuse. The checks below are EXPECT and not ASSERT, because an early return would destroy a
  // thread that is still joinable and terminate the program.
  Ending end = until_end(ctx, h);
  EXPECT_EQ(end.status, SARVIK_STATUS_ERROR);
  EXPECT_EQ(end.text,
            "WebSocket protocol error: Missing, duplicated or incorrect header "
            "Sec-WebSocket-Protocol");
  server.join();
}

TEST(WsExt, TheListenersRequestHeadAndSubprotocolChoice) {
  Context ctx;
  SarvikHandle l = sarvik_listen_ws_ex(ctx, "127.0.0.1:0", "protocol=chat\nprotocol=json");
  ASSERT_EQ(poll_until(ctx, l, SARVIK_STATUS_OPEN_IDLE), SARVIK_STATUS_OPEN_IDLE);
  std::string bound = text_of(ctx, l, sarvik_get_local_address);
  // The listener was opened with port 0; it must report the port it really got.
  ASSERT_NE(port_in(bound), 0);
  // The offers are in the client's order. xmpp is unknown to the listener, so json is taken,
  // although the listener itself names chat first.
  PythonClient client("ws://" + bound + "/chat?room=7", "xmpp,json,chat");
  SarvikHandle c = accept_client(ctx, l, client);
  ASSERT_NE(c, SARVIK_INVALID_HANDLE);
  // The client's first offer that the server accepts.
  EXPECT_EQ(text_of(ctx, c, sarvik_get_protocol), "json");
  client.p.write_line("subprotocol");
  EXPECT_EQ(client.p.read_line(), "subprotocol json");
  std::string head = text_of(ctx, c, sarvik_get_request_head);
  // The head is given in a plain form, not as the bytes received: method and target without the
  // HTTP version, then one "name:value" line per header with the name in lower case, each ended by
  // a single newline.
  EXPECT_TRUE(head.starts_with("GET /chat?room=7\n")) << head;
  EXPECT_NE(head.find("\nupgrade:websocket\n"), std::string::npos) << head;
  EXPECT_NE(head.find("\nsec-websocket-protocol:xmpp, json, chat\n"), std::string::npos) << head;
  EXPECT_TRUE(head.ends_with("\n"));
  // The accepted client's local end is the listener's address.
  EXPECT_EQ(text_of(ctx, c, sarvik_get_local_address), bound);
  // Too small a destination: nothing copied, the length returned.
  uint8_t small[8] = {};
  // The return value is the full length even when the buffer is too small, so a caller can tell
  // that it needs more room. The first byte staying 0 shows that no partial copy was made.
  EXPECT_EQ(sarvik_get_request_head(ctx, c, small, sizeof small), head.size());
  EXPECT_EQ(small[0], 0);
  // Not for the listener, nor for a plain listener's clients.
  EXPECT_EQ(sarvik_get_request_head(ctx, l, nullptr, 0), 0u);
  // An invalid handle gives 0 like a handle without a head, so the caller needs no check of its
  // own.
  EXPECT_EQ(sarvik_get_request_head(ctx, SARVIK_INVALID_HANDLE, nullptr, 0), 0u);

  // A plain listener chooses none, whatever is offered.
  SarvikHandle plain = sarvik_listen_ws(ctx, "127.0.0.1:0");
  ASSERT_EQ(poll_until(ctx, plain, SARVIK_STATUS_OPEN_IDLE), SARVIK_STATUS_OPEN_IDLE);
  PythonClient offering("ws://" + text_of(ctx, plain, sarvik_get_local_address) + "/", "chat");
  // websockets accepts a server that picks none of its offers.
  SarvikHandle pc = accept_client(ctx, plain, offering);
  ASSERT_NE(pc, SARVIK_INVALID_HANDLE);
  // The offer is visible in the request head, checked next, but does not count as a choice.
  EXPECT_EQ(sarvik_get_protocol(ctx, pc, nullptr, 0), 0u);
  EXPECT_NE(text_of(ctx, pc, sarvik_get_request_head).find("sec-websocket-protocol:chat\n"),
            std::string::npos);
}

TEST(WsExt, ConnectTimeoutCoversAHandshakeThatNeverComes) {
  // Accepts, reads, never answers.
  Socket listener = listen_loopback(Family::V4);
  std::uint16_t port = local_port(listener.fd());
  Context ctx;
  // Taken before the open, so the time measured includes the whole limit and cannot come out below
  // 300 ms through a late start.
  auto start = std::chrono::steady_clock::now();
  SarvikHandle h = sarvik_open_ws_ex(ctx, ("ws://127.0.0.1:" + std::to_string(port) + "/").c_str(),
                                     "connect_timeout_ms=300");
  // The TCP connection itself succeeds, so what runs out is the wait for the handshake answer, not
  // the wait for a connect.
  Socket conn = accept_within(listener.fd());
  ASSERT_TRUE(conn.valid());
  Ending end = until_end(ctx, h);
  EXPECT_EQ(end.status, SARVIK_STATUS_ERROR);
  EXPECT_EQ(end.text, "Timed out");
  EXPECT_EQ(sarvik_get_error_kind(ctx, h), SARVIK_ERROR_TIMEOUT);
  EXPECT_EQ(sarvik_get_close_code(ctx, h), 1006);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
  // Our end was closed.
  bool eof = false;
  // Waits for the end of the stream, to show that the socket was really closed and not just the
  // handle's status changed.
  recv_to_end(conn.fd(), &eof);
  EXPECT_TRUE(eof);

  // A limit that is not reached changes nothing.
  PeerServer server;
  SarvikHandle ok = sarvik_open_ws_ex(ctx, server.url().c_str(), "connect_timeout_ms=10000");
  EXPECT_EQ(poll_until(ctx, ok, SARVIK_STATUS_OPEN_IDLE), SARVIK_STATUS_OPEN_IDLE);
}

TEST(WsExt, IdleTimeoutOfClientsAndOfAListenersClients) {
  Context ctx;
  ConnectedPeer peer(ctx, "idle_timeout_ms=300\nnodelay=on");
  ASSERT_NE(peer.h, SARVIK_INVALID_HANDLE);
  // The peer starts waiting and sends nothing, so the connection stays idle. It then sees 1006,
  // which means the library dropped the connection without a close frame.
  peer.server.p.write_line("wait_closed");
  Ending end = until_end(ctx, peer.h);
  EXPECT_EQ(end.status, SARVIK_STATUS_ERROR);
  EXPECT_EQ(end.text, "Timed out");
  EXPECT_EQ(peer.server.p.read_line(), "closed 1006");

  // A client that connects to the listener and never sends its handshake is dropped.
  SarvikHandle l = sarvik_listen_ws_ex(ctx, "127.0.0.1:0", "idle_timeout_ms=300");
  ASSERT_EQ(poll_until(ctx, l, SARVIK_STATUS_OPEN_IDLE), SARVIK_STATUS_OPEN_IDLE);
  std::string bound = text_of(ctx, l, sarvik_get_local_address);
  // A raw socket, since a websockets client would send its handshake at once.
  Socket silent = connect_to(port_in(bound));
  // The listener reports a client as soon as it has connected, before any handshake. accept_client
  // cannot be used here, because it waits for a handshake that never comes.
  ASSERT_EQ(poll_until(ctx, l, SARVIK_STATUS_OPEN_NEW_CLIENT), SARVIK_STATUS_OPEN_NEW_CLIENT);
  SarvikHandle c = sarvik_get_connected_client_handle(ctx, l);
  // The limit was given to the listener, yet it is the accepted client that runs out of time.
  end = until_end(ctx, c);
  EXPECT_EQ(end.status, SARVIK_STATUS_ERROR);
  EXPECT_EQ(end.text, "Timed out");
  bool eof = false;
  recv_to_end(silent.fd(), &eof);
  EXPECT_TRUE(eof);
}

// The library runs in this process: a connection's descriptor is the connected one whose local
// end is `address`. Its TCP_NODELAY, or -1 when there is no such descriptor.
int nodelay_of_connection(const std::string& address) {
  // Walks the descriptors of this process and takes the first with the right local port that also
  // has a peer. A listening socket shares its port with the clients it accepted; getpeername fails
  // on it, and so it is passed over.
  for (int fd : open_fd_numbers()) {
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    if (local_port(fd) != port_in(address) ||
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) {
      continue;
    }
    int v = -1;
    // getpeername has overwritten len with the size of an address, so it is set again for the
    // option value.
    len = sizeof v;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &v, &len) == 0) return v;
  }
  return -1;
}

TEST(WsExt, NodelayOnClientsAndAListenersClientsOnlyWhenAsked) {
  Context ctx;
  // The empty string stands for the default, which must be the same as off.
  for (const char* options : {"nodelay=on", "", "nodelay=off"}) {
    SCOPED_TRACE(options);
    const int want = std::string_view(options) == "nodelay=on" ? 1 : 0;
    PeerServer server;
    SarvikHandle h = sarvik_open_ws_ex(ctx, server.url().c_str(), options);
    ASSERT_EQ(poll_until(ctx, h, SARVIK_STATUS_OPEN_IDLE), SARVIK_STATUS_OPEN_IDLE);
    EXPECT_EQ(nodelay_of_connection(text_of(ctx, h, sarvik_get_local_address)), want);
    sarvik_close(ctx, h);

    SarvikHandle l = sarvik_listen_ws_ex(ctx, "127.0.0.1:0", options);
    ASSERT_EQ(poll_until(ctx, l, SARVIK_STATUS_OPEN_IDLE), SARVIK_STATUS_OPEN_IDLE);
    std::string bound = text_of(ctx, l, sarvik_get_local_address);
    PythonClient client("ws://" + bound + "/");
    SarvikHandle c = accept_client(ctx, l, client);
    ASSERT_NE(c, SARVIK_INVALID_HANDLE);
    // An accepted socket has the listener's address as its local end, so bound finds it. The
    // Python end of the connection belongs to another process and is not among the descriptors
    // searched.
    EXPECT_EQ(nodelay_of_connection(bound), want);
    sarvik_close(ctx, c);
    sarvik_close(ctx, l);
  }
}

TEST(WsExt, MaxMessageBytes) {
  Context ctx;
  ConnectedPeer peer(ctx, "max_message_bytes=100");
  ASSERT_NE(peer.h, SARVIK_INVALID_HANDLE);
  peer.server.p.write_line("fill 100");
  // Exactly 100 bytes still pass, so the limit is inclusive.
  ASSERT_EQ(next_data(ctx, peer.h), fill(100));
  peer.server.p.write_line("fill 101");
  Ending end = until_end(ctx, peer.h);
  EXPECT_EQ(end.status, SARVIK_STATUS_ERROR);
  // The count is 101 and not 201: each message is measured alone, and the one before it does not
  // add to the total.
  EXPECT_EQ(end.text, "Space limit exceeded: Message too long: 101 > 100");
  EXPECT_EQ(sarvik_get_error_kind(ctx, peer.h), SARVIK_ERROR_LIMIT);
}

TEST(WsExt, BadOptionsOpenNothing) {
  Context ctx;
  struct Case {
    // A refused option still yields a handle, which carries the error, so the text is collected in
    // the same way as for a failed connection.
    SarvikHandle h;
    const char* error;
  };
  // All the handles are opened while this table is built, before the first is checked. The error
  // names the option, and for a header also the header's name but not its value. Where the value
  // itself is wrong, as in "protocol=two words", it is shown too. With compression given twice,
  // the second line is the one reported.
  const Case cases[] = {
      {sarvik_open_ws_ex(ctx, "ws://127.0.0.1:1/", "header=Host: evil"),
       "Invalid option: header=Host"},
      {sarvik_open_ws_ex(ctx, "ws://127.0.0.1:1/", "header=Sec-WebSocket-Protocol: x"),
       "Invalid option: header=Sec-WebSocket-Protocol"},
      {sarvik_open_ws_ex(ctx, "ws://127.0.0.1:1/", "protocol=two words"),
       "Invalid option: protocol=two words"},
      {sarvik_open_ws_ex(ctx, "ws://127.0.0.1:1/", "index=index.html"), "Invalid option: index"},
      {sarvik_listen_ws_ex(ctx, "127.0.0.1:0", "header=X-A: 1"), "Invalid option: header"},
      {sarvik_listen_ws_ex(ctx, "127.0.0.1:0", "connect_timeout_ms=1"),
       "Invalid option: connect_timeout_ms"},
      {sarvik_open_ws_ex(ctx, "ws://127.0.0.1:1/", "compression=yes"),
       "Invalid option: compression=yes"},
      {sarvik_listen_ws_ex(ctx, "127.0.0.1:0", "compression=on\ncompression=off"),
       "Invalid option: compression=off"},
      // Compression is a WebSocket option only.
      {sarvik_open_tcp_ex(ctx, "127.0.0.1:1", "compression=on"), "Invalid option: compression"},
      {sarvik_listen_tcp_ex(ctx, "127.0.0.1:0", "compression=on"), "Invalid option: compression"},
  };
  for (const Case& c : cases) {
    Ending end = until_end(ctx, c.h);
    EXPECT_EQ(end.status, SARVIK_STATUS_ERROR);
    EXPECT_EQ(end.text, c.error);
    // Bad options share the error kind of a bad URL, so a host can tell them from network failures
    // without reading the text.
    EXPECT_EQ(sarvik_get_error_kind(ctx, c.h), SARVIK_ERROR_URL);
  }
}

}  // namespace
