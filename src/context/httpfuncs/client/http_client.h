#pragma once
// One-shot GET and POST requests: the response reaches the host as Binary status text, Binary
// header block, Binary body and Disconnect (only the body and Disconnect when body_only is set),
// or as one Error.

#include <boost/asio/awaitable.hpp>
#include <string>

#include "context/channels.h"
#include "context/httpfuncs/client/curl_client.h"
#include "context/result.h"

namespace sarvik::httpfuncs::client {

boost::asio::awaitable<void> handle_get(std::string url, std::string headers, bool body_only,
                                        ReactorSender tx);
boost::asio::awaitable<void> handle_post(std::string url, std::string headers, Bytes body,
                                         bool body_only, ReactorSender tx);
// Any method (sarvik_http_request): `request` is complete but for its headers' text.
boost::asio::awaitable<void> handle_request(Request request, std::string headers, bool body_only,
                                            ReactorSender tx);

// Hands the outcome of a request to the host: the failure, or the response head `sent` and the
// body still to be read from `client`. Fails with "Channel TX Error" once the host side is gone.
boost::asio::awaitable<Status> handle_http_response(ReactorSender tx,
                                                    Result<ResponseHead, HttpFailure> sent,
                                                    CurlClient& client, bool body_only);

}  // namespace sarvik::httpfuncs::client
