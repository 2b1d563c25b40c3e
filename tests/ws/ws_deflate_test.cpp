// permessage-deflate: the offers and answers of the handshake on their own, then compression
// negotiated with Python websockets both ways (each of its parameters), messages byte-exact in
// both directions, and nothing changed on the wire while compression is off.

#include "context/wsfuncs/ws_deflate.h"

#include <optional>
#include <string>
#include <vector>

#include "ws_util.h"

namespace {

using namespace sarvik::test;
namespace ws = sarvik::wsfuncs;

// Flattens the agreed parameters into one string so that a table row can state them all: a flag
// shows only when set, the window sizes show every time. With server_no_context_takeover and a
// 10-bit server window it gives "snct s10 c15".
std::string describe(const ws::DeflateParams& p) {
  std::string out;
  if (p.server_no_context_takeover) out += "snct ";
  if (p.client_no_context_takeover) out += "cnct ";
  out += "s" + std::to_string(p.server_max_window_bits) + " c" +
         std::to_string(p.client_max_window_bits);
  return out;
}

// Each row goes through accept_deflate alone, without a socket. The answer is written afresh
// rather than echoed: a quoted "12" comes back bare, and client_max_window_bits, with or without a
// value, is left out of the answer and leaves the client at 15. Window sizes from 8 to 15 count as
// valid, a leading zero does not, and a bad or repeated parameter spoils only the offer that holds
// it.
TEST(WsDeflate, TheServerAcceptsTheFirstValidOffer) {
  struct Case {
    std::string offers;
    std::optional<std::string> answer;  // none: compression is not agreed
    // Rows that leave this out expect both windows at 15 and no flags; rows without an answer
    // never reach the comparison.
    std::string agreed = "s15 c15";
  };
  const Case cases[] = {
      {"permessage-deflate", "permessage-deflate"},
      {"permessage-deflate; client_max_window_bits", "permessage-deflate"},
      {"permessage-deflate; client_max_window_bits=9", "permessage-deflate"},
      {"permessage-deflate; server_no_context_takeover; client_no_context_takeover",
       "permessage-deflate; server_no_context_takeover; client_no_context_takeover",
       "snct cnct s15 c15"},
      {"permessage-deflate;server_max_window_bits=10",
       "permessage-deflate; server_max_window_bits=10", "s10 c15"},
      {"permessage-deflate; server_max_window_bits=\"12\"",
       "permessage-deflate; server_max_window_bits=12", "s12 c15"},
      {"permessage-deflate; server_max_window_bits=8",
       "permessage-deflate; server_max_window_bits=8", "s8 c15"},
      {"PerMessage-Deflate", "permessage-deflate"},
      {"x-webkit-deflate-frame, permessage-deflate; client_no_context_takeover",
       "permessage-deflate; client_no_context_takeover", "cnct s15 c15"},
      // A declined offer gives way to the next one.
      {"permessage-deflate; mystery=1, permessage-deflate; server_max_window_bits=9",
       "permessage-deflate; server_max_window_bits=9", "s9 c15"},
      {"permessage-deflate; server_max_window_bits=16", std::nullopt},
      {"permessage-deflate; server_max_window_bits=7", std::nullopt},
      {"permessage-deflate; server_max_window_bits=010", std::nullopt},
      {"permessage-deflate; server_max_window_bits", std::nullopt},
      {"permessage-deflate; client_max_window_bits=x", std::nullopt},
      {"permessage-deflate; server_no_context_takeover=1", std::nullopt},
      {"permessage-deflate; server_no_context_takeover; server_no_context_takeover", std::nullopt},
      {"permessage-deflate; mystery", std::nullopt},
      {"x-webkit-deflate-frame", std::nullopt},
      {"permessage-deflate;", std::nullopt},
      {"permessage-deflate; server_max_window_bits=\"12", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offers);
    auto got = ws::accept_deflate(c.offers);
    // Fatal on purpose: the lines below dereference both optionals, which is only defined once
    // they are known to be both full or both empty.
    ASSERT_EQ(got.has_value(), c.answer.has_value());
    if (!got) continue;
    EXPECT_EQ(got->answer, *c.answer);
    EXPECT_EQ(describe(got->agreed), c.agreed);
  }
}

// An answer is judged more strictly than an offer. There is no next entry to fall back on, so an
// unknown or repeated parameter fails it, and so does a second extension after a comma. A bare
// client_max_window_bits, fine in an offer, needs a value here.
TEST(WsDeflate, TheClientTakesOnlyAValidAnswerToItsOffer) {
  struct Case {
    std::string answer;
    std::optional<std::string> agreed;  // none: the handshake fails
  };
  const Case cases[] = {
      {"permessage-deflate", "s15 c15"},
      {"permessage-deflate; server_no_context_takeover", "snct s15 c15"},
      {"permessage-deflate; client_no_context_takeover", "cnct s15 c15"},
      {"permessage-deflate; client_max_window_bits=10", "s15 c10"},
      {"permessage-deflate; server_max_window_bits=12; client_max_window_bits=8", "s12 c8"},
      {"permessage-deflate; client_max_window_bits", std::nullopt},
      {"permessage-deflate; client_max_window_bits=16", std::nullopt},
      {"permessage-deflate; server_max_window_bits", std::nullopt},
      {"permessage-deflate; client_no_context_takeover=yes", std::nullopt},
      {"permessage-deflate; mystery", std::nullopt},
      {"permessage-deflate; server_no_context_takeover; server_no_context_takeover", std::nullopt},
      {"permessage-deflate, permessage-deflate", std::nullopt},
      {"x-webkit-deflate-frame", std::nullopt},
      {"permessage-deflate; =", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    auto got = ws::read_deflate_answer(c.answer);
    ASSERT_EQ(got.has_value(), c.agreed.has_value());
    if (got) EXPECT_EQ(describe(*got), *c.agreed);
  }
}

// What both sides send in the exchanges below: text and binary, compressible and not, long
// enough to refer back past a small window, tiny, empty, and a message in fragments.
std::string json_state(int n) {
  std::string out = "{\"tick\":" + std::to_string(n) + ",\"players\":[";
  for (int i = 0; i < 60; ++i) {
    out += "{\"id\":" + std::to_string(i) + ",\"name\":\"player-" +
           std::to_string(i * 7919 % 1000) + "\",\"x\":" + std::to_string(i * 13 % 97) +
           ".25,\"alive\":true},";
  }
  return out + "]}";
}

// A linear congruential generator: the same size and seed give the same bytes on every run, and
// the unsigned arithmetic wraps by definition. The top byte is taken because the low bits of such
// a generator repeat after short periods.
std::string noise(std::size_t n, std::uint32_t seed) {
  std::string out(n, '\0');
  for (char& c : out) {
    seed = seed * 1103515245 + 12345;
    c = static_cast<char>(seed >> 24);
  }
  return out;
}

// The peer sends its messages to the library's socket `h`, which receives them byte-exact; then
// the library sends its own, which the peer reports back; returns the peer's count of compressed
// messages it received.
int exchange(SarvikContext* ctx, SarvikHandle h, Process& peer) {
  const std::string sent_text[] = {json_state(1), json_state(2), "tiny", "", "h\xc3\xa9llo"};
  // Hex keeps each message on one command line whatever bytes it holds. All the commands are
  // queued before anything is received, so the receives below must follow the same order: the five
  // texts, the fill, then the fragmented message, which has to arrive joined as one.
  for (const std::string& t : sent_text) peer.write_line("text " + hex(t));
  peer.write_line("fill 100000");
  peer.write_line("fragments 50000 4");
  for (const std::string& t : sent_text) {
    EXPECT_EQ(next_data(ctx, h), t);
    // The query names only the handle, not a message, so it is made before the next receive.
    EXPECT_EQ(sarvik_get_data_kind(ctx, h), SARVIK_DATA_TEXT);
  }
  EXPECT_EQ(next_data(ctx, h), fill(100000));
  EXPECT_EQ(next_data(ctx, h), fill(50000));

  // Noise hardly shrinks by itself; what can be saved in block + block is the second copy, 3000
  // bytes back. A 12-bit window (4096 bytes) reaches that far, an 11-bit one (2048) does not, so
  // the small-window cases show whether the sender stays within the agreed size.
  std::string block = noise(3000, 11);
  const std::string ours[] = {json_state(3), json_state(4), block + block, "tiny", ""};
  for (std::size_t i = 0; i < std::size(ours); ++i) {
    const std::string& m = ours[i];
    // Index 2 is the noise, which may hold zero bytes and is not valid UTF-8, so it goes out as
    // binary with an explicit length; sarvik_send gets only a C string. The same index picks the
    // expected kind in the loop below, so reordering the array means changing both.
    if (i == 2) {
      sarvik_send_binary(ctx, h, reinterpret_cast<const uint8_t*>(m.data()),
                         static_cast<uint32_t>(m.size()));
    } else {
      sarvik_send(ctx, h, m.c_str());
    }
  }
  for (std::size_t i = 0; i < std::size(ours); ++i) {
    peer.write_line("recv");
    const std::string& m = ours[i];
    std::string kind = i == 2 ? "binary" : "text";
    // The peer reports long messages by size and hash and short ones in full: the noise is
    // expected as "digest binary 6000 " and its hash, while "tiny" is expected as "text " and its
    // hex.
    std::string want = m.size() > 64
                           ? "digest " + kind + " " + std::to_string(m.size()) + " " + sha256_hex(m)
                           : kind + " " + hex(m);
    EXPECT_EQ(peer.read_line(), want) << "message " << i;
  }
  // Asked after the last "recv" so that the count covers all five messages. Where compression
  // works the callers expect 3, which means "tiny" and the empty message travel uncompressed.
  peer.write_line("compressed");
  auto line = peer.read_line();
  // No row expects -1, so a peer that has gone away or answers something else fails the caller's
  // comparison.
  if (!line || !line->starts_with("compressed ")) return -1;
  // 11 is the length of "compressed " with its space.
  return std::stoi(line->substr(11));
}

// Our client against a websockets server configured with each parameter in turn.
TEST(WsDeflate, OurClientAgreesWithPythonServers) {
  struct Case {
    std::string options;  // ours
    std::string peer;     // the server's --deflate, "" for no compression at all
    std::string agreed;   // the server's view
    int compressed;       // of our three long messages, how many it received compressed
  };
  const Case cases[] = {
      {"compression=on", "-", "deflate local_bits=15 remote_bits=15", 3},
      {"compression=on", "server_no_context_takeover",
       "deflate local_nct local_bits=15 remote_bits=15", 3},
      {"compression=on", "client_no_context_takeover",
       "deflate remote_nct local_bits=15 remote_bits=15", 3},
      {"compression=on", "server_max_window_bits=10", "deflate local_bits=10 remote_bits=15", 3},
      {"compression=on", "client_max_window_bits=9", "deflate local_bits=15 remote_bits=9", 3},
      {"compression=on",
       "server_no_context_takeover,client_no_context_takeover,server_max_window_bits=12,"
       "client_max_window_bits=11",
       "deflate local_nct remote_nct local_bits=12 remote_bits=11", 3},
      // zlib cannot compress with a 256-byte window: our messages go out as they are.
      {"compression=on", "client_max_window_bits=8", "deflate local_bits=15 remote_bits=8", 0},
      // Off (the default): nothing is offered, whatever the server would take.
      {"", "-", "deflate -", 0},
      {"compression=off", "-", "deflate -", 0},
      {"compression=on", "", "deflate -", 0},
  };
  Context ctx;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options + " against " + c.peer);
    // The peer's parameters are fixed on its command line, so each row starts its own server,
    // while the context is shared by all rows.
    PeerServer server(c.peer.empty() ? std::vector<std::string>{}
                                     : std::vector<std::string>{"--deflate", c.peer});
    ASSERT_NE(server.port, 0);
    SarvikHandle h = sarvik_open_ws_ex(ctx, server.url().c_str(), c.options.c_str());
    ASSERT_EQ(poll_until(ctx, h, SARVIK_STATUS_OPEN_IDLE), SARVIK_STATUS_OPEN_IDLE);
    // This line has to be consumed first, or it would be read as the reply to "deflate".
    ASSERT_TRUE(server.p.read_line().has_value());  // CONNECTED
    server.p.write_line("deflate");
    EXPECT_EQ(server.p.read_line(), c.agreed);
    EXPECT_EQ(exchange(ctx, h, server.p), c.compressed);
    sarvik_close(ctx, h);
  }
}

// Python websockets clients, offering each parameter in turn, against our listener.
TEST(WsDeflate, OurListenerAgreesWithPythonClients) {
  struct Case {
    std::string options;  // the listener's
    std::vector<std::string> peer;
    std::string agreed;  // the client's view
    int compressed;
  };
  const Case cases[] = {
      // websockets' own default offer: "permessage-deflate; client_max_window_bits".
      {"compression=on", {}, "deflate local_bits=15 remote_bits=15", 3},
      {"compression=on", {"--deflate", "-"}, "deflate local_bits=15 remote_bits=15", 3},
      {"compression=on",
       {"--deflate", "server_no_context_takeover"},
       "deflate remote_nct local_bits=15 remote_bits=15",
       3},
      {"compression=on",
       {"--deflate", "client_no_context_takeover"},
       "deflate local_nct local_bits=15 remote_bits=15",
       3},
      {"compression=on",
       {"--deflate", "server_max_window_bits=9"},
       "deflate local_bits=15 remote_bits=9",
       3},
      {"compression=on",
       {"--deflate", "client_max_window_bits=10"},
       "deflate local_bits=10 remote_bits=15",
       3},
      {"compression=on",
       {"--deflate",
        "server_no_context_takeover,client_no_context_takeover,server_max_window_bits=11"},
       "deflate local_nct remote_nct local_bits=15 remote_bits=11",
       3},
      {"compression=on",
       {"--deflate", "server_max_window_bits=8"},
       "deflate local_bits=15 remote_bits=8",
       0},
      {"compression=on", {"--no-deflate"}, "deflate -", 0},
      // Off: the client's offer is not taken up.
      {"", {}, "deflate -", 0},
  };
  Context ctx;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options + " with a client offering " +
                 (c.peer.empty() ? "the default" : c.peer.back()));
    // Port 0 lets the system choose a free port, so the real address is read back below once the
    // listener is open, and the buffer is cut to the returned length before it goes into the URL.
    SarvikHandle l = sarvik_listen_ws_ex(ctx, "127.0.0.1:0", c.options.c_str());
    ASSERT_EQ(poll_until(ctx, l, SARVIK_STATUS_OPEN_IDLE), SARVIK_STATUS_OPEN_IDLE);
    std::string bound(64, '\0');
    bound.resize(sarvik_get_local_address(ctx, l, reinterpret_cast<uint8_t*>(bound.data()), 64));
    std::vector<std::string> args = {"client", "ws://" + bound + "/"};
    args.insert(args.end(), c.peer.begin(), c.peer.end());
    Process client(peer_argv(args));
    ASSERT_EQ(client.read_line(), "READY");
    ASSERT_EQ(poll_until(ctx, l, SARVIK_STATUS_OPEN_NEW_CLIENT), SARVIK_STATUS_OPEN_NEW_CLIENT);
    // The accepted connection has a handle of its own, separate from the listener's, and must
    // reach the open state itself before the exchange uses it.
    SarvikHandle h = sarvik_get_connected_client_handle(ctx, l);
    ASSERT_EQ(poll_until(ctx, h, SARVIK_STATUS_OPEN_IDLE), SARVIK_STATUS_OPEN_IDLE);
    client.write_line("deflate");
    EXPECT_EQ(client.read_line(), c.agreed);
    EXPECT_EQ(exchange(ctx, h, client), c.compressed);
    sarvik_close(ctx, h);
    sarvik_close(ctx, l);
  }
}

}  // namespace
