#include "context/parking.h"

#include <boost/asio/post.hpp>

#include "context/reactor_gate.h"

namespace sarvik {
namespace {

thread_local ParkedWaiter* tl_parked = nullptr;  // head of this thread's list

}  // namespace

void ParkedWaiter::park(Handle handler) {
  handler_ = std::move(handler);
  listed_ = true;
  prev_ = nullptr;
  next_ = tl_parked;
  if (next_ != nullptr) next_->prev_ = this;
  tl_parked = this;
}

void ParkedWaiter::unlist() {
  if (!listed_) return;
  listed_ = false;
  if (prev_ != nullptr) {
    prev_->next_ = next_;
  } else {
    tl_parked = next_;
  }
  if (next_ != nullptr) next_->prev_ = prev_;
  prev_ = next_ = nullptr;
}

void ParkedWaiter::wake() {
  if (!handler_) return;
  unlist();
  // Through this reactor's own queue: the coroutine resumes after the caller is done.
  boost::asio::post(*current_reactor(),
                    [h = std::move(handler_)]() mutable { h->resume(h.get()); });
}

void drop_parked_waiters() {
  while (tl_parked != nullptr) {
    ParkedWaiter* w = tl_parked;
    w->unlist();
    // Destroying the continuation destroys the coroutine, which may unlist or destroy others.
    auto handler = std::move(w->handler_);
    handler.reset();
  }
}

}  // namespace sarvik
