#pragma once
// The socket table: a generational slot table whose handles combine a slot index and a version.
// The rules by which it hands out and reuses handles are visible to the host, which stores and
// compares handle values: vacant slots form runs of adjacent slots; runs made by removals are
// listed in the order they came into being and reused first, highest slot of a run first; the
// run just after the reserved slot 0 (the front run) comes next; only then does the table grow.

#include <bit>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "context/channels.h"
#include "context/error_kind.h"
#include "sarvik.h"

namespace sarvik {

struct SocketHandle {
  std::uint32_t index = 0;
  std::uint32_t version = 0;

  static constexpr SocketHandle from_u64(std::uint64_t v) {
    return {static_cast<std::uint32_t>(v), static_cast<std::uint32_t>(v >> 32)};
  }
  constexpr std::uint64_t to_u64() const {
    return (static_cast<std::uint64_t>(version) << 32) | index;
  }
  friend constexpr bool operator==(SocketHandle, SocketHandle) = default;
};

inline constexpr SocketHandle kInvalidHandle{0xFFFFFFFFu, 1};

// "SocketHandle(1v1)", the form handles take in log lines.
std::string to_log_text(SocketHandle h);

// The status and data kinds are the C interface's own values, so they pass through it as they are.
enum class SocketStatus : std::uint8_t {
  InvalidHandle = SARVIK_STATUS_INVALID_HANDLE,
  Error = SARVIK_STATUS_ERROR,
  Closed = SARVIK_STATUS_CLOSED,
  Opening = SARVIK_STATUS_OPENING,
  OpenIdle = SARVIK_STATUS_OPEN_IDLE,
  OpenHasData = SARVIK_STATUS_OPEN_HAS_DATA,
  OpenNewClient = SARVIK_STATUS_OPEN_NEW_CLIENT,
};

// The data slot's contents: a received text, bytes, error text or client address.
using Payload = std::variant<std::string, Bytes>;

// What the data slot holds, as the host asks for it.
enum class DataKind : std::uint8_t {
  None = SARVIK_DATA_NONE,                     // empty
  Binary = SARVIK_DATA_BINARY,                 // received bytes
  Text = SARVIK_DATA_TEXT,                     // a received text message
  Error = SARVIK_DATA_ERROR,                   // the error text of a failed socket
  ClientAddress = SARVIK_DATA_CLIENT_ADDRESS,  // the address of the client a listener accepted
};

struct SarvikSocket {
  std::optional<HostChannels> channels;
  SocketHandle client_handle = kInvalidHandle;
  std::optional<Payload> data;
  DataKind data_kind = DataKind::None;       // None exactly when `data` is empty
  ErrorKind error_kind = ErrorKind::None;    // set with status Error
  std::shared_ptr<const SocketFacts> facts;  // what its task stated; kept after the queues go
  SocketStatus status = SocketStatus::Opening;
};

class SocketTable {
 public:
  // Neither copied nor moved (its chunks are unique_ptrs, and it has a destructor): the
  // reactor side holds pointers to its slots.
  SocketTable();
  ~SocketTable();

  // The socket's record; it stays at this address until the socket is removed.
  SarvikSocket* get(SocketHandle h) {
    Slot* slot = find(h);
    return slot ? slot->socket.get() : nullptr;
  }
  SocketHandle insert(SarvikSocket socket);
  std::optional<SarvikSocket> remove(SocketHandle h);
  // Removes every live socket in ascending slot order.
  void clear();

  // What a non-blocking update returns when nothing has come since the last one, read from the
  // slot alone: the idle answer the update cycle left there (set_idle_answer), as long as the
  // socket's ready word is down. InvalidHandle when the handle names nothing, no answer was left
  // or the word is up: the update must then look at the socket.
  SocketStatus idle_answer(SocketHandle h) const {
    const Slot* slot = find(h);
    if (slot == nullptr || slot->ready.load(std::memory_order_acquire) != 0) {
      return SocketStatus::InvalidHandle;
    }
    return slot->idle;
  }
  // Leaves `s` as the idle answer of a live handle; InvalidHandle leaves none.
  void set_idle_answer(SocketHandle h, SocketStatus s) {
    if (Entry e = entry(h); e.socket != nullptr) *e.idle = s;
  }
  // The socket's record and its slot's idle answer, found once for an update that applies a
  // message and then leaves the answer; both stay in place until the socket is removed. Null
  // for a handle that names nothing.
  struct Entry {
    SarvikSocket* socket = nullptr;
    SocketStatus* idle = nullptr;
  };
  Entry entry(SocketHandle h) {
    Slot* slot = find(h);
    if (slot == nullptr) return {};
    return {slot->socket.get(), &slot->idle};
  }

  std::size_t size() const { return live_; }
  std::size_t slot_count() const { return count_; }
  // Handles of the live sockets in ascending slot order.
  std::vector<SocketHandle> handles() const;

 private:
  // Free-list links of a vacant slot: the run list (meaningful in a run's lowest slot) and the
  // other end of its own run (meaningful at both ends).
  struct Links {
    std::uint32_t next = 0;
    std::uint32_t prev = 0;
    std::uint32_t other_end = 0;
  };
  // 32 bytes, so that an idle update reads one cache line per handle. The record lives on the
  // heap, not in the slot: the host may hold a pointer into a record's data slot
  // (sarvik_unsafe_get_data_ptr) that must stay valid while other sockets come and go, and an
  // idle update need not touch it.
  struct Slot {
    std::uint32_t version = 0;
    // The socket's ready word (HostReceiver::attach_ready), raised by its task's side.
    ReadyWord ready{0};
    // Host thread only: see idle_answer.
    SocketStatus idle = SocketStatus::InvalidHandle;
    Links links;
    std::unique_ptr<SarvikSocket> socket;
    bool occupied() const { return (version & 1u) != 0; }
  };

  // Slots never move, since the reactor side writes their ready words: the table grows by
  // chunks that double in size (kFirstChunk slots, then twice as many, ...), and slot i lies in
  // chunk k where i + kFirstChunk is in [kFirstChunk << k, kFirstChunk << (k + 1)).
  static constexpr unsigned kFirstChunkBits = 6;
  static constexpr std::uint64_t kFirstChunk = std::uint64_t{1} << kFirstChunkBits;
  static constexpr unsigned kChunks = 33 - kFirstChunkBits;  // room for 2^32 slots

  Slot& at(std::uint32_t i) {
    std::uint64_t j = std::uint64_t{i} + kFirstChunk;
    unsigned top = static_cast<unsigned>(std::bit_width(j)) - 1;
    return chunks_[top - kFirstChunkBits][j - (std::uint64_t{1} << top)];
  }
  const Slot& at(std::uint32_t i) const { return const_cast<SocketTable*>(this)->at(i); }
  Slot* find(SocketHandle h) {
    // An even version names the same socket as the odd one above it.
    if (h.index >= count_) return nullptr;
    Slot& slot = at(h.index);
    return slot.version == (h.version | 1u) ? &slot : nullptr;
  }
  const Slot* find(SocketHandle h) const { return const_cast<SocketTable*>(this)->find(h); }
  std::uint32_t grow();

  bool vacant(std::uint32_t i) const { return i == 0 || !at(i).occupied(); }
  void list_append(std::uint32_t low);
  void list_unlink(std::uint32_t low);
  void list_replace(std::uint32_t old_low, std::uint32_t new_low);

  std::unique_ptr<Slot[]> chunks_[kChunks];
  std::uint64_t count_ = 0;  // slots in use, the reserved slot 0 included
  std::size_t live_ = 0;
};

}  // namespace sarvik
