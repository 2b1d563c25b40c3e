#pragma once
// A socket opened through the real opening sequence whose task hands its ReactorChannels to the
// test, which then plays the reactor side by hand (queue operations are thread-safe).

#include <boost/asio/post.hpp>
#include <future>

#include "lib/c_context.h"

namespace sarvik::test {

struct Scripted {
  SarvikHandle handle;
  sarvik::ReactorChannels channels;
};

inline boost::asio::awaitable<void> hand_over(
    std::shared_ptr<std::promise<sarvik::ReactorChannels>> promise, sarvik::ReactorChannels ch) {
  promise->set_value(std::move(ch));
  co_return;
}

inline Scripted open_scripted(::SarvikContext* c) {
  auto promise = std::make_shared<std::promise<sarvik::ReactorChannels>>();
  auto ready = promise->get_future();
  sarvik::SarvikContext& ctx = *c;
  auto h = ctx.open_socket(
      [promise](sarvik::ReactorChannels ch) { return hand_over(promise, std::move(ch)); });
  Scripted s{h.to_u64(), ready.get()};
  // The task ends in the reactor step that handed the channels over, and the opening sequence's
  // copy of its sender goes with it; once that step is over the test holds the only ends.
  std::promise<void> step_over;
  boost::asio::post(ctx.runtime(), [&step_over] { step_over.set_value(); });
  step_over.get_future().wait();
  return s;
}

}  // namespace sarvik::test
