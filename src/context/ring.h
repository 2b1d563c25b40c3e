#pragma once
// A growable FIFO ring buffer. Unlike std::deque it allocates nothing until the first push, which
// matters with tens of thousands of mostly idle sockets, each holding two queues.

#include <cstddef>
#include <memory>
#include <utility>

namespace sarvik {

template <class T>
class Ring {
 public:
  Ring() = default;
  Ring(const Ring&) = delete;
  Ring& operator=(const Ring&) = delete;
  Ring(Ring&& other) noexcept { swap(other); }
  Ring& operator=(Ring&& other) noexcept {
    Ring(std::move(other)).swap(*this);
    return *this;
  }
  ~Ring() { clear(); }

  bool empty() const { return size_ == 0; }
  std::size_t size() const { return size_; }

  void push(T value) {
    if (size_ == capacity_) grow();
    std::construct_at(slot((head_ + size_) & (capacity_ - 1)), std::move(value));
    ++size_;
  }

  // Precondition: not empty.
  T pop() {
    T* p = slot(head_);
    T value = std::move(*p);
    std::destroy_at(p);
    head_ = (head_ + 1) & (capacity_ - 1);
    --size_;
    return value;
  }

  void clear() {
    while (size_ != 0) pop();
  }

  void swap(Ring& other) noexcept {
    std::swap(storage_, other.storage_);
    std::swap(capacity_, other.capacity_);
    std::swap(head_, other.head_);
    std::swap(size_, other.size_);
  }

 private:
  using Storage = std::aligned_storage_t<sizeof(T), alignof(T)>;

  T* slot(std::size_t i) { return std::launder(reinterpret_cast<T*>(&storage_[i])); }

  void grow() {
    std::size_t cap = capacity_ == 0 ? 4 : capacity_ * 2;
    std::unique_ptr<Storage[]> fresh(new Storage[cap]);
    for (std::size_t i = 0; i < size_; ++i) {
      T* from = slot((head_ + i) & (capacity_ - 1));
      std::construct_at(std::launder(reinterpret_cast<T*>(&fresh[i])), std::move(*from));
      std::destroy_at(from);
    }
    storage_ = std::move(fresh);
    capacity_ = cap;
    head_ = 0;
  }

  std::unique_ptr<Storage[]> storage_;
  std::size_t capacity_ = 0;  // always 0 or a power of two
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

}  // namespace sarvik
