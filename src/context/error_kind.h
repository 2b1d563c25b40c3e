#pragma once
// The kind of a socket's failure, for hosts that act on it (retry on refused, report a DNS
// failure, ...) without parsing the text. Every failure text the library gives is fixed in its
// prefix, so the kind is read off the text once, here, rather than at each of the many places
// that fail.

#include <cstdint>
#include <string_view>

#include "sarvik.h"

namespace sarvik {

// The C interface's own values, so a kind passes through it as it is.
enum class ErrorKind : std::uint8_t {
  None = SARVIK_ERROR_NONE,                // the socket has not failed
  Refused = SARVIK_ERROR_REFUSED,          // the peer refused the connection
  Unreachable = SARVIK_ERROR_UNREACHABLE,  // no route to the peer's network or host
  Dns = SARVIK_ERROR_DNS,                  // the name could not be resolved
  Tls = SARVIK_ERROR_TLS,                  // the TLS handshake or certificate check failed
  Timeout = SARVIK_ERROR_TIMEOUT,          // a time limit ran out
  Protocol = SARVIK_ERROR_PROTOCOL,        // the peer broke the protocol or refused the handshake
  Limit = SARVIK_ERROR_LIMIT,              // a size limit was exceeded (or memory ran out)
  Closed = SARVIK_ERROR_CLOSED,  // the peer reset or ended the connection before it was done
  Url = SARVIK_ERROR_URL,        // the URL, address or options text given to the open call is bad
  Io = SARVIK_ERROR_IO,          // another operating-system failure
  Other = SARVIK_ERROR_OTHER,    // anything else
};

// The text a socket gets when one of its time limits runs out.
inline constexpr std::string_view kTimedOut = "Timed out";

ErrorKind classify_error(std::string_view text);

}  // namespace sarvik
