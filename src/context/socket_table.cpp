/*
 * Hands out socket slots and takes them back, keeping vacant ones as runs whose bookkeeping sits
 * in the slots' own links. Slot 0 never holds a socket and roots it all: its next and prev are the
 * ends of the run list, its other_end the top of the front run, 0 when there is none. insert()
 * shrinks a run from the top or calls grow(); remove() merges the freed slot with its neighbours,
 * so two runs never touch.
 */
#include "context/socket_table.h"

#include <fmt/format.h>

namespace sarvik {

std::string to_log_text(SocketHandle h) {
  return fmt::format("SocketHandle({}v{})", h.index, h.version);
}

// Creates slot 0, whose version stays 0; find() compares with an odd version, so a handle with
// index 0 names nothing.
SocketTable::SocketTable() { grow(); }

SocketTable::~SocketTable() {
  // The records' queue states point at the slots' ready words: detach them first.
  clear();
}

std::uint32_t SocketTable::grow() {
  auto i = static_cast<std::uint32_t>(count_);
  std::uint64_t j = count_ + kFirstChunk;
  // True at counts 0, 64 and 192, where j is 64, 128 and 256, also the new chunk's size.
  if ((j & (j - 1)) == 0) {
    // The first slot of a new chunk.
    unsigned top = static_cast<unsigned>(std::bit_width(j)) - 1;
    chunks_[top - kFirstChunkBits] = std::make_unique<Slot[]>(j);
  }
  ++count_;
  return i;
}

// Index 0 can mark the list's end because slot 0 is never a member.
void SocketTable::list_append(std::uint32_t low) {
  Links& head = at(0).links;
  at(low).links.next = 0;
  at(low).links.prev = head.prev;
  if (head.prev != 0) {
    at(head.prev).links.next = low;
  } else {
    head.next = low;
  }
  head.prev = low;
}

void SocketTable::list_unlink(std::uint32_t low) {
  Links& l = at(low).links;
  if (l.prev != 0) {
    at(l.prev).links.next = l.next;
  } else {
    at(0).links.next = l.next;
  }
  if (l.next != 0) {
    at(l.next).links.prev = l.prev;
  } else {
    at(0).links.prev = l.prev;
  }
  l.next = l.prev = 0;
}

// The run keeps its place in the reuse order when its lowest slot changes.
void SocketTable::list_replace(std::uint32_t old_low, std::uint32_t new_low) {
  Links& o = at(old_low).links;
  Links& n = at(new_low).links;
  n.next = o.next;
  n.prev = o.prev;
  if (o.prev != 0) {
    at(o.prev).links.next = new_low;
  } else {
    at(0).links.next = new_low;
  }
  if (o.next != 0) {
    at(o.next).links.prev = new_low;
  } else {
    at(0).links.prev = new_low;
  }
  o.next = o.prev = 0;
}

SocketHandle SocketTable::insert(SarvikSocket socket) {
  Links& head = at(0).links;
  std::uint32_t index;
  if (head.next != 0) {
    // The first listed run gives its highest slot.
    std::uint32_t low = head.next;
    index = at(low).links.other_end;
    if (index == low) {
      list_unlink(low);
    } else {
      // The lowest slot carries the list links, so trimming the top leaves the list alone.
      at(low).links.other_end = index - 1;
      at(index - 1).links.other_end = low;
    }
  } else if (head.other_end != 0) {
    // The front run, 1..other_end, gives its highest slot.
    index = head.other_end;
    head.other_end = index - 1;
    if (index - 1 >= 1) {
      at(1).links.other_end = index - 1;
      at(index - 1).links.other_end = 1;
    }
  } else {
    index = grow();
  }
  Slot& slot = at(index);
  // Odd means occupied: a fresh slot goes from 0 to 1, and one freed at 2 comes back as 3, so old
  // handles no longer match.
  slot.version |= 1u;
  slot.links = {};
  slot.idle = SocketStatus::InvalidHandle;
  slot.socket = std::make_unique<SarvikSocket>(std::move(socket));
  if (slot.socket->channels) slot.socket->channels->rx.attach_ready(&slot.ready);
  ++live_;
  return {index, slot.version};
}

std::optional<SarvikSocket> SocketTable::remove(SocketHandle h) {
  if (get(h) == nullptr) return std::nullopt;
  const std::uint32_t i = h.index;
  Slot& slot = at(i);
  slot.version += 1;
  if (slot.socket->channels) slot.socket->channels->rx.attach_ready(nullptr);
  slot.idle = SocketStatus::InvalidHandle;
  std::optional<SarvikSocket> out(std::move(*slot.socket));
  slot.socket.reset();

  // Slot 0 counts as vacant, so freeing slot 1 always takes a left branch and the front run is
  // never listed.
  const bool left = vacant(i - 1);
  const bool right = i + 1 < count_ && !at(i + 1).occupied();
  // A run starting at slot 1 is the front run; its high end is also kept in slot 0.
  auto set_run = [this](std::uint32_t low, std::uint32_t high) {
    at(low).links.other_end = high;
    at(high).links.other_end = low;
    if (low == 1) at(0).links.other_end = high;
  };
  if (!left && !right) {
    set_run(i, i);
    list_append(i);
  } else if (right && !left) {
    std::uint32_t high = at(i + 1).links.other_end;
    list_replace(i + 1, i);
    set_run(i, high);
  } else if (left && !right) {
    std::uint32_t low = i == 1 ? 1 : at(i - 1).links.other_end;
    set_run(low, i);
  } else {
    std::uint32_t low = i == 1 ? 1 : at(i - 1).links.other_end;
    std::uint32_t high = at(i + 1).links.other_end;
    // The right run dissolves into the left one, which keeps its own list position.
    list_unlink(i + 1);
    set_run(low, high);
  }
  --live_;
  return out;
}

void SocketTable::clear() {
  for (std::uint32_t i = 1; i < count_ && live_ > 0; ++i) {
    if (at(i).occupied()) remove({i, at(i).version});
  }
}

std::vector<SocketHandle> SocketTable::handles() const {
  std::vector<SocketHandle> out;
  out.reserve(live_);
  for (std::uint32_t i = 1; i < count_; ++i) {
    if (at(i).occupied()) out.push_back({i, at(i).version});
  }
  return out;
}

}  // namespace sarvik
