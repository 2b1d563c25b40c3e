#pragma once
// Every way a WebSocket socket can fail, and the one table (ws_error.cpp) that turns a failure
// into the text its host receives.

#include <boost/system/error_code.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "context/result.h"

namespace sarvik::wsfuncs {

// The kinds of failure in three groups, in this order; a kind's group gives its text's prefix.
enum class Fail : std::uint8_t {
  // Texts of their own.
  ConnectionClosed,  // "Connection closed normally"
  AlreadyClosed,     // "Trying to work with closed connection"
  Io,                // "IO error: {detail}"
  Tls,               // "TLS error: {detail}"
  WriteBufferFull,   // "Write buffer is full"
  Utf8,              // "UTF-8 encoding error"
  AttackAttempt,     // "Attack attempt detected"
  Url,               // "URL error: {detail}"
  Http,              // "HTTP error: {value} {reason phrase}"
  HttpFormat,        // "HTTP format error: {detail}"
  TimedOut,          // "Timed out": a time limit of the host's ran out

  // "Space limit exceeded: ..."
  TooManyHeaders,  // the handshake's head is over its limit
  MessageTooLong,  // "Message too long: {value} > {limit}", a message or a single frame
  PartialBudget,   // unfinished messages of the context are over its budget ({limit})
  OutOfMemory,     // an allocation failed

  // "WebSocket protocol error: ..."
  WrongHttpMethod,
  WrongHttpVersion,
  MissingConnectionUpgrade,
  MissingUpgradeWebSocket,
  MissingSecWebSocketVersion,
  MissingSecWebSocketKey,
  SecWebSocketAcceptKeyMismatch,
  JunkAfterRequest,
  InvalidHeader,  // {detail}: the header's name
  HandshakeIncomplete,
  SendAfterClosing,
  ReceivedAfterClosing,
  NonZeroReservedBits,
  UnmaskedFrameFromClient,
  MaskedFrameFromServer,
  FragmentedControlFrame,
  ControlFrameTooBig,
  UnknownControlFrameType,  // {value}: the opcode
  UnknownDataFrameType,     // {value}: the opcode
  UnexpectedContinueFrame,
  ExpectedFragment,  // {detail}: the kind of the new frame, "TEXT" or "BINARY"
  ResetWithoutClosingHandshake,
  InvalidOpcode,  // {value}: the opcode
  InvalidCloseSequence,
  CompressedData,  // {detail}: zlib's description of the broken data
  HttpParse,       // {detail}: what the HTTP parser found
};

struct WsFailure {
  WsFailure(Fail k, std::string d = {}, std::uint64_t v = 0, std::uint64_t l = 0)  // NOLINT
      : kind(k), detail(std::move(d)), value(v), limit(l) {}
  Fail kind;
  std::string detail;
  std::uint64_t value;
  std::uint64_t limit;
};

// The text the host receives.
std::string failure_text(const WsFailure& f);

// The outcome of a step that yields nothing but can fail.
using WsStatus = Result<Ok, WsFailure>;

inline WsFailure io_failure(std::string cause) { return {Fail::Io, std::move(cause)}; }
inline WsFailure tls_failure(std::string cause) { return {Fail::Tls, std::move(cause)}; }
inline WsFailure url_failure(std::string cause) { return {Fail::Url, std::move(cause)}; }

// A failed read or write of the stream: TLS errors as TLS, the stream's end as `at_end` (the
// handshake cut short, or the connection ended without a close frame), the rest as I/O.
WsFailure stream_failure(const boost::system::error_code& ec, Fail at_end);

}  // namespace sarvik::wsfuncs
