#include "context/socket_table.h"

#include <fmt/format.h>

namespace sarvik {

std::string to_log_text(SocketHandle h) {
  return fmt::format("SocketHandle({}v{})", h.index, h.version);
}

SocketTable::SocketTable() { slots_.emplace_back(); }

SarvikSocket* SocketTable::get(SocketHandle h) {
  // An even version names the same socket as the odd one above it.
  if (h.index >= slots_.size()) return nullptr;
  Slot& slot = slots_[h.index];
  if (slot.version != (h.version | 1u)) return nullptr;
  return slot.socket.get();
}

void SocketTable::list_append(std::uint32_t low) {
  Links& head = slots_[0].links;
  slots_[low].links.next = 0;
  slots_[low].links.prev = head.prev;
  if (head.prev != 0) {
    slots_[head.prev].links.next = low;
  } else {
    head.next = low;
  }
  head.prev = low;
}

void SocketTable::list_unlink(std::uint32_t low) {
  Links& l = slots_[low].links;
  if (l.prev != 0) {
    slots_[l.prev].links.next = l.next;
  } else {
    slots_[0].links.next = l.next;
  }
  if (l.next != 0) {
    slots_[l.next].links.prev = l.prev;
  } else {
    slots_[0].links.prev = l.prev;
  }
  l.next = l.prev = 0;
}

void SocketTable::list_replace(std::uint32_t old_low, std::uint32_t new_low) {
  Links& o = slots_[old_low].links;
  Links& n = slots_[new_low].links;
  n.next = o.next;
  n.prev = o.prev;
  if (o.prev != 0) {
    slots_[o.prev].links.next = new_low;
  } else {
    slots_[0].links.next = new_low;
  }
  if (o.next != 0) {
    slots_[o.next].links.prev = new_low;
  } else {
    slots_[0].links.prev = new_low;
  }
  o.next = o.prev = 0;
}

SocketHandle SocketTable::insert(SarvikSocket socket) {
  Links& head = slots_[0].links;
  std::uint32_t index;
  if (head.next != 0) {
    // The first listed run gives its highest slot.
    std::uint32_t low = head.next;
    index = slots_[low].links.other_end;
    if (index == low) {
      list_unlink(low);
    } else {
      slots_[low].links.other_end = index - 1;
      slots_[index - 1].links.other_end = low;
    }
  } else if (head.other_end != 0) {
    // The front run, 1..other_end, gives its highest slot.
    index = head.other_end;
    head.other_end = index - 1;
    if (index - 1 >= 1) {
      slots_[1].links.other_end = index - 1;
      slots_[index - 1].links.other_end = 1;
    }
  } else {
    index = static_cast<std::uint32_t>(slots_.size());
    slots_.emplace_back();
  }
  Slot& slot = slots_[index];
  slot.version |= 1u;
  slot.links = {};
  slot.socket = std::make_unique<SarvikSocket>(std::move(socket));
  ++live_;
  return {index, slot.version};
}

std::optional<SarvikSocket> SocketTable::remove(SocketHandle h) {
  if (get(h) == nullptr) return std::nullopt;
  const std::uint32_t i = h.index;
  Slot& slot = slots_[i];
  slot.version += 1;
  std::optional<SarvikSocket> out(std::move(*slot.socket));
  slot.socket.reset();

  const bool left = vacant(i - 1);
  const bool right = i + 1 < slots_.size() && !slots_[i + 1].occupied();
  // A run starting at slot 1 is the front run; its high end is also kept in slot 0.
  auto set_run = [this](std::uint32_t low, std::uint32_t high) {
    slots_[low].links.other_end = high;
    slots_[high].links.other_end = low;
    if (low == 1) slots_[0].links.other_end = high;
  };
  if (!left && !right) {
    set_run(i, i);
    list_append(i);
  } else if (right && !left) {
    std::uint32_t high = slots_[i + 1].links.other_end;
    list_replace(i + 1, i);
    set_run(i, high);
  } else if (left && !right) {
    std::uint32_t low = i == 1 ? 1 : slots_[i - 1].links.other_end;
    set_run(low, i);
  } else {
    std::uint32_t low = i == 1 ? 1 : slots_[i - 1].links.other_end;
    std::uint32_t high = slots_[i + 1].links.other_end;
    list_unlink(i + 1);
    set_run(low, high);
  }
  --live_;
  return out;
}

void SocketTable::clear() {
  for (std::uint32_t i = 1; i < slots_.size() && live_ > 0; ++i) {
    if (slots_[i].occupied()) remove({i, slots_[i].version});
  }
}

std::vector<SocketHandle> SocketTable::handles() const {
  std::vector<SocketHandle> out;
  out.reserve(live_);
  for (std::uint32_t i = 1; i < slots_.size(); ++i) {
    if (slots_[i].occupied()) out.push_back({i, slots_[i].version});
  }
  return out;
}

}  // namespace sarvik
