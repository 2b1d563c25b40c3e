#pragma once
// One-shot GET and POST requests: the response reaches the host as Binary status text, Binary
// header block, Binary body and Disconnect (only the body and Disconnect when body_only is set),
// or as one Error.

#include <boost/asio/awaitable.hpp>
#include <string>
#include <variant>

#include "context/channels.h"
#include "context/httpfuncs/curl_client.h"
#include "context/result.h"

namespace sarvik::http {

boost::asio::awaitable<void> handle_get(std::string url, std::string headers, bool body_only,
                                        ReactorSender tx);
boost::asio::awaitable<void> handle_post(std::string url, std::string headers, Bytes body,
                                         bool body_only, ReactorSender tx);
// Any method (sarvik_http_request): `request` is complete but for its headers' text.
boost::asio::awaitable<void> handle_request(Request request, std::string headers, bool body_only,
                                            ReactorSender tx);

// A response whose body is still to be read from its client.
struct Response {
  ResponseHead head;
  CurlClient* client;
};

// Hands the outcome of a request to the host. Fails with "Channel TX Error" once the host side
// is gone.
boost::asio::awaitable<Status> handle_http_response(ReactorSender tx,
                                                    std::variant<Response, HttpFailure> outcome,
                                                    bool body_only);

}  // namespace sarvik::http
