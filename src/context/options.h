#pragma once
// The options text of the _ex exports: one "key=value" per line, e.g.
// "header=Authorization: Bearer x\nprotocol=chat\nconnect_timeout_ms=5000". Each socket kind
// takes its own set of keys; an unknown key, a key of another kind, a repeated key that is not
// repeatable or a bad value fails the whole text, and the socket then opens nothing.

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "context/result.h"

namespace sarvik {

enum class OptionKey : std::uint8_t {
  ConnectTimeout,   // connect_timeout_ms: ms, 0 = no limit
  IdleTimeout,      // idle_timeout_ms: ms, 0 = no limit
  HeaderTimeout,    // header_timeout_ms: ms, 0 = no limit
  Header,           // header: "Name: value", repeatable
  Protocol,         // protocol: a token, repeatable
  MaxMessageBytes,  // max_message_bytes: 1 to 4294967295
  Nodelay,          // nodelay: on|off
  KeepAlive,        // keep_alive: on|off
  ContentTypes,     // content_types: on|off
  Cache,            // cache: on|off
  Ranges,           // ranges: on|off
  Index,            // index: a file name without '/'
  BodyOnly,         // body_only: on|off
  Timeout,          // timeout_ms: ms, 0 = no limit
  MaxBodyBytes,     // max_body_bytes: 1 to 4294967295
  MaxRedirects,     // max_redirects: 0 to 100
  TlsCert,          // tls_cert: a file path; only together with tls_key
  TlsKey,           // tls_key: a file path; only together with tls_cert
  Compression,      // compression: on|off
  ReusePort,        // reuse_port: on|off
};

// The keys one socket kind takes.
class OptionSet {
 public:
  constexpr OptionSet(std::initializer_list<OptionKey> keys) {
    for (OptionKey k : keys) bits_ |= bit(k);
  }
  constexpr bool has(OptionKey k) const { return (bits_ & bit(k)) != 0; }

 private:
  static constexpr std::uint32_t bit(OptionKey k) {
    return std::uint32_t{1} << static_cast<unsigned>(k);
  }
  std::uint32_t bits_ = 0;
};

// What an options text asked for. Absent fields keep the socket kind's default behaviour.
struct Options {
  std::optional<std::chrono::milliseconds> connect_timeout;
  std::optional<std::chrono::milliseconds> idle_timeout;
  std::optional<std::chrono::milliseconds> header_timeout;
  std::optional<std::chrono::milliseconds> timeout;
  std::vector<std::string> headers;  // "Name: value", value trimmed
  std::vector<std::string> protocols;
  std::optional<std::uint32_t> max_message_bytes;
  std::optional<std::uint32_t> max_body_bytes;
  std::optional<std::uint32_t> max_redirects;
  std::optional<std::string> index;
  // A listener's certificate chain and private key (PEM files): both or neither.
  std::optional<std::string> tls_cert;
  std::optional<std::string> tls_key;
  bool nodelay = false;
  std::optional<bool> keep_alive;
  bool content_types = false;
  bool cache = false;
  bool ranges = false;
  bool body_only = false;
  bool compression = false;  // WebSocket permessage-deflate
  bool reuse_port = false;
};

// The text of the Error a socket gets for a bad options text, for `what` the offending part.
std::string invalid_option_text(std::string_view what);

// Parses an options text against the keys of one socket kind. Lines are split at '\n' (a
// trailing '\r' is dropped), key and value at the first '=', both trimmed of blanks and tabs;
// empty lines are skipped. Fails with "Invalid option: ..." naming the offending key, or the key
// and value (a header only by its name: header values often carry credentials, and error texts
// are logged); tls_cert or tls_key given without the other fails naming the one given.
Result<Options> parse_options(std::string_view text, OptionSet allowed);

// A millisecond option as a duration for a timer: nullopt for "no limit" (absent or 0).
std::optional<std::chrono::milliseconds> limit_of(std::optional<std::chrono::milliseconds> ms);

}  // namespace sarvik
