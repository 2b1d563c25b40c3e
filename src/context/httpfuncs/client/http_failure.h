#pragma once
// How a failed request reads for the host: a phrase for the kind of failure, " for url (URL)"
// when the URL is known, then ": " and the cause.

#include <curl/curl.h>

#include <string>
#include <string_view>

namespace sarvik::httpfuncs::client {

enum class FailureKind {
  Builder,   // the URL does not parse, or its scheme is not http/https
  Request,   // nothing came back: resolution, connection, TLS or protocol failure
  Redirect,  // a redirect could not be followed
  Body,      // the head arrived, the body could not be read
  Limit,     // a limit the host set ran out: the text is the cause alone ("Timed out", ...)
};

struct HttpFailure {
  FailureKind kind;
  std::string url;  // empty when unknown; never holds a password
  std::string cause;
};

std::string_view failure_phrase(FailureKind kind);
std::string failure_text(const HttpFailure& failure);

// The kind of a failed curl transfer. Once the response head has arrived, every failure is the
// body's.
FailureKind failure_kind(CURLcode code, bool head_received);

// Curl's description of a failure: its detailed message (or its text for the code), and the
// operating system's error where curl recorded one.
std::string curl_cause(CURLcode code, std::string_view detail, long os_errno);

}  // namespace sarvik::httpfuncs::client
