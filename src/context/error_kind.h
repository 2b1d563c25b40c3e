#pragma once
// The kind of a socket's failure, for hosts that act on it (retry on refused, report a DNS
// failure, ...) without parsing the text. Every failure text the library gives is fixed in its
// prefix, so the kind is read off the text once, here, rather than at each of the many places
// that fail.

#include <cstdint>
#include <string_view>

namespace sarvik {

enum class ErrorKind : std::uint8_t {
  None = 0,         // the socket has not failed
  Refused = 1,      // the peer refused the connection
  Unreachable = 2,  // no route to the peer's network or host
  Dns = 3,          // the name could not be resolved
  Tls = 4,          // the TLS handshake or certificate check failed
  Timeout = 5,      // a time limit ran out
  Protocol = 6,     // the peer broke the protocol, or refused the WebSocket handshake
  Limit = 7,        // a size limit was exceeded (or memory ran out)
  Closed = 8,       // the peer reset or ended the connection before it was done
  Url = 9,          // the URL, address or options text given to the open call is bad
  Io = 10,          // another operating-system failure
  Other = 11,       // anything else
};

// The text a socket gets when one of its time limits runs out.
inline constexpr std::string_view kTimedOut = "Timed out";

ErrorKind classify_error(std::string_view text);

}  // namespace sarvik
