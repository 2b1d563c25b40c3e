#pragma once
// The socket table: a generational slot table whose handles combine a slot index and a version.
// The rules by which it hands out and reuses handles are visible to the host, which stores and
// compares handle values: vacant slots form runs of adjacent slots; runs made by removals are
// listed in the order they came into being and reused first, highest slot of a run first; the
// run just after the reserved slot 0 (the front run) comes next; only then does the table grow.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "context/channels.h"
#include "context/error_kind.h"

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

enum class SocketStatus : std::uint8_t {
  InvalidHandle = 0,
  Error = 1,
  Closed = 2,
  Opening = 3,
  OpenIdle = 4,
  OpenHasData = 5,
  OpenNewClient = 6,
};

// The data slot's contents: a received text, bytes, error text or client address.
using Payload = std::variant<std::string, Bytes>;

// What the data slot holds, as the host asks for it.
enum class DataKind : std::uint8_t {
  None = 0,           // empty
  Binary = 1,         // received bytes
  Text = 2,           // a received text message
  Error = 3,          // the error text of a failed socket
  ClientAddress = 4,  // the address of the client a listener accepted
};

struct SarvikSocket {
  std::optional<HostChannels> channels;
  SocketHandle client_handle = kInvalidHandle;
  std::optional<Payload> data;
  DataKind data_kind = DataKind::None;  // None exactly when `data` is empty
  ErrorKind error_kind = ErrorKind::None;  // set with status Error
  std::shared_ptr<const SocketFacts> facts;  // what its task stated; kept after the queues go
  SocketStatus status = SocketStatus::Opening;
};

class SocketTable {
 public:
  SocketTable();

  // The socket's record; it stays at this address until the socket is removed.
  SarvikSocket* get(SocketHandle h);
  SocketHandle insert(SarvikSocket socket);
  std::optional<SarvikSocket> remove(SocketHandle h);
  // Removes every live socket in ascending slot order.
  void clear();

  std::size_t size() const { return live_; }
  std::size_t slot_count() const { return slots_.size(); }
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
  // The record lives on the heap, not in the slot: growing the array moves the slots, and the
  // host may hold a pointer into a record's data slot (sarvik_unsafe_get_data_ptr) that must stay
  // valid while other sockets come and go. A short text keeps its bytes inside the string object.
  struct Slot {
    std::uint32_t version = 0;
    Links links;
    std::unique_ptr<SarvikSocket> socket;
    bool occupied() const { return (version & 1u) != 0; }
  };

  bool vacant(std::uint32_t i) const { return i == 0 || !slots_[i].occupied(); }
  void list_append(std::uint32_t low);
  void list_unlink(std::uint32_t low);
  void list_replace(std::uint32_t old_low, std::uint32_t new_low);

  std::vector<Slot> slots_;
  std::size_t live_ = 0;
};

}  // namespace sarvik
