#pragma once
// The one way for other threads to hand work to a context's reactor thread. The reactor thread
// closes the gate before its runtime is destroyed, so a late post (from the host side waking a
// task, or from a worker finishing a resolve or a file read) is dropped instead of reaching a dead
// runtime.

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <cstdint>
#include <memory>
#include <mutex>

namespace sarvik {

class ReactorGate {
 public:
  explicit ReactorGate(boost::asio::io_context& ioc) : ioc_(&ioc) {}

  // Runs fn on the reactor thread, unless the runtime has already gone; returns whether it was
  // handed over.
  template <class Fn>
  bool post(Fn&& fn) {
    std::lock_guard lock(mutex_);
    if (ioc_ == nullptr) return false;
    boost::asio::post(*ioc_, std::forward<Fn>(fn));
    posted_.fetch_add(1, std::memory_order_release);
    return true;
  }

  // How many posts got in so far: the reactor, while it looks for work before sleeping, reads
  // this instead of taking the runtime's lock.
  std::uint64_t posted() const { return posted_.load(std::memory_order_acquire); }

  void close() {
    std::lock_guard lock(mutex_);
    ioc_ = nullptr;
  }

 private:
  std::mutex mutex_;
  boost::asio::io_context* ioc_;
  std::atomic<std::uint64_t> posted_{0};
};

// The runtime and the gate of the reactor whose thread is calling; null on any other thread.
boost::asio::io_context* current_reactor();
const std::shared_ptr<ReactorGate>& current_reactor_gate();
void set_current_reactor(boost::asio::io_context* ioc, std::shared_ptr<ReactorGate> gate);

}  // namespace sarvik
