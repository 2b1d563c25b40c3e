// The update cycle and the data slot: the host learns what happened on a socket only here, one
// message per update.

#include <cstring>
#include <limits>

#include "context/context.h"
#include "context/log.h"

namespace sarvik {
namespace {

using log::Target;

std::size_t payload_size(const Payload& p) {
  return std::visit([](const auto& v) { return v.size(); }, p);
}

const std::uint8_t* payload_data(const Payload& p) {
  // A filled slot of length 0 still gives a pointer: the host tells "empty" from "no data" by it.
  static const std::uint8_t kEmpty = 0;
  return std::visit(
      [](const auto& v) -> const std::uint8_t* {
        return v.empty() ? &kEmpty : reinterpret_cast<const std::uint8_t*>(v.data());
      },
      p);
}

// The slot's length as a 32-bit count, or nothing (logged) when it does not fit.
std::optional<std::uint32_t> size_u32(const Payload& p) {
  std::size_t n = payload_size(p);
  if (n > std::numeric_limits<std::uint32_t>::max()) {
    log::error(Target::Sarvik, "Message size exceeds u32 max: {}", n);
    return std::nullopt;
  }
  return static_cast<std::uint32_t>(n);
}

// What a non-blocking update of this socket returns while nothing arrives, when that needs
// nothing done to the socket: an ended socket returns its status, a live one with an empty data
// slot and nothing taken Opening or OpenIdle. InvalidHandle when the update has work to do.
SocketStatus idle_answer_of(const SarvikSocket& socket) {
  // No channels means the socket has ended: apply_next drops them together with setting the final
  // status, so that status is the answer from then on.
  if (!socket.channels) return socket.status;
  // InvalidHandle is a marker here, not an answer. A filled slot still has to be cleared by the
  // next update, and a message already taken still has to be delivered, so neither may be skipped.
  if (socket.data || socket.channels->rx.holds_taken()) return SocketStatus::InvalidHandle;
  return socket.status == SocketStatus::Opening ? SocketStatus::Opening : SocketStatus::OpenIdle;
}

}  // namespace

SocketStatus SarvikContext::status(SocketHandle h) {
  SarvikSocket* socket = sockets_.get(h);
  return socket ? socket->status : SocketStatus::InvalidHandle;
}

SocketStatus SarvikContext::update_record(SocketHandle h, bool blocking) {
  auto [socket, idle] = sockets_.entry(h);
  if (socket == nullptr) return SocketStatus::InvalidHandle;
  // The idle answer depends on the status, the slot and the channels, all of which apply_next may
  // change, so it is worked out again after the call.
  SocketStatus out = apply_next(socket, blocking);
  *idle = idle_answer_of(*socket);
  return out;
}

// Takes at most one message from the socket's queue and turns it into a status, filling the data
// slot when the message carries a payload. Once the socket has ended, the first line repeats the
// final status and leaves the slot alone.
SocketStatus SarvikContext::apply_next(SarvikSocket* socket, bool blocking) {
  if (!socket->channels) return socket->status;

  std::optional<SarvikMessage> msg;
  if (blocking) {
    msg = socket->channels->rx.receive_blocking();
  } else {
    switch (socket->channels->rx.try_receive(msg)) {
      case QueuePoll::Message:
        break;
      case QueuePoll::Empty:
        // An update that finds nothing drops the previous payload, so the host has to read or copy
        // a message before its next update.
        socket->data.reset();
        socket->data_kind = DataKind::None;
        // Only the return value says OpenIdle. The stored status is not written, so after a text
        // message and then an empty poll, status() still gives OpenHasData.
        return socket->status == SocketStatus::Opening ? SocketStatus::Opening
                                                       : SocketStatus::OpenIdle;
      case QueuePoll::Closed:
        // An empty msg is also what the blocking branch leaves when it receives nothing, so both
        // ways of closing meet in the check below.
        msg.reset();
        break;
    }
  }

  // Ends the socket by dropping its channels and fixing its status. The record, its slot and its
  // facts stay, which is why an error text or a close reason can still be read afterwards.
  auto end = [&](SocketStatus final_status) {
    socket->channels.reset();
    socket->status = final_status;
    return final_status;
  };
  if (!msg) {
    log::debug(Target::Context, "Socket disconnected.");
    return end(SocketStatus::Closed);
  }

  return std::visit(
      [&](auto& m) -> SocketStatus {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, Connect>) {
          return socket->status = SocketStatus::OpenIdle;
        } else if constexpr (std::is_same_v<M, Disconnect>) {
          log::debug(Target::Context, "Socket disconnected.");
          return end(SocketStatus::Closed);
        } else if constexpr (std::is_same_v<M, Text>) {
          log::debug(Target::Context, "Socket text message {} bytes", m.text.size());
          socket->data.emplace(std::move(m.text));
          socket->data_kind = DataKind::Text;
          return socket->status = SocketStatus::OpenHasData;
        } else if constexpr (std::is_same_v<M, Binary>) {
          log::debug(Target::Context, "Socket binary message {} bytes", m.bytes.size());
          socket->data.emplace(std::move(m.bytes));
          // A Binary message flagged as text keeps its byte container but is reported as Text, so
          // data_kind, not the type held in the slot, tells the host how to read it.
          socket->data_kind = m.text ? DataKind::Text : DataKind::Binary;
          return socket->status = SocketStatus::OpenHasData;
        } else if constexpr (std::is_same_v<M, Error>) {
          log::error(Target::Context, "Socket error: {}", m.text);
          socket->data.emplace(std::move(m.text));
          socket->data_kind = DataKind::Error;
          // Classified from the slot because m.text has just been moved there and no longer holds
          // the message.
          socket->error_kind = classify_error(std::get<std::string>(*socket->data));
          return end(SocketStatus::Error);
        } else if constexpr (std::is_same_v<M, NewClient>) {
          // The listener's own slot gets the peer's address, while the connection becomes a
          // separate record with its own handle. client_handle keeps only the latest one, so the
          // host must fetch it through connected_client before an update delivers another client.
          socket->data.emplace(std::move(m.address));
          socket->data_kind = DataKind::ClientAddress;
          socket->status = SocketStatus::OpenNewClient;
          SarvikSocket client;
          // Has to come before the channels are moved into the record on the next line.
          client.facts = m.channels.rx.facts();
          client.channels.emplace(std::move(m.channels));
          // The client arrives already connected, so it skips Opening and needs no Connect message
          // of its own.
          client.status = SocketStatus::OpenIdle;
          // The listener's record stays where it is while the table grows.
          socket->client_handle = sockets_.insert(std::move(client));
          return SocketStatus::OpenNewClient;
        } else {
          // A message type added to the variant without a branch here stops the build instead of
          // being taken for a file message.
          static_assert(std::is_same_v<M, FileAdd> || std::is_same_v<M, FileRemove>);
          log::warn(Target::Context, "Received FileAdd or FileRemove back from socket?");
          return socket->status = SocketStatus::OpenIdle;
        }
      },
      static_cast<SarvikMessage::variant&>(*msg));
}

// Zero covers an unknown handle, an empty slot, an empty payload and one too long for 32 bits;
// data_ptr tells the empty payload from the empty slot.
std::uint32_t SarvikContext::data_size(SocketHandle h) {
  SarvikSocket* socket = sockets_.get(h);
  if (socket == nullptr || !socket->data) return 0;
  return size_u32(*socket->data).value_or(0);
}

// Copies the whole payload or none of it. With 10 bytes in the slot and dest_size 4 it writes
// nothing and returns 10, so a result above dest_size means "retry with this much room". The slot
// is not cleared, which makes the retry possible.
std::uint32_t SarvikContext::copy_data(SocketHandle h, std::uint8_t* dest,
                                       std::uint32_t dest_size) {
  SarvikSocket* socket = sockets_.get(h);
  if (socket == nullptr || !socket->data) return 0;
  auto n = size_u32(*socket->data);
  if (!n) return 0;
  if (*n > dest_size) return *n;
  if (*n > 0) std::memcpy(dest, payload_data(*socket->data), *n);
  return *n;
}

// Points into the slot itself, so the pointer must not be used after clear_data or after an update
// that replaces or drops the payload.
const std::uint8_t* SarvikContext::data_ptr(SocketHandle h) {
  SarvikSocket* socket = sockets_.get(h);
  if (socket == nullptr || !socket->data) return nullptr;
  return payload_data(*socket->data);
}

void SarvikContext::clear_data(SocketHandle h) {
  if (SarvikSocket* socket = sockets_.get(h)) {
    socket->data.reset();
    socket->data_kind = DataKind::None;
  }
}

ErrorKind SarvikContext::error_kind(SocketHandle h) {
  SarvikSocket* socket = sockets_.get(h);
  return socket ? socket->error_kind : ErrorKind::None;
}

// Follows the size rule of copy_data: a result above dest_size means nothing was written. It needs
// only the record's facts, not its channels, so it also works on an ended socket.
std::uint32_t SarvikContext::copy_fact(SocketHandle h, Fact which, std::uint8_t* dest,
                                        std::uint32_t dest_size) {
  SarvikSocket* socket = sockets_.get(h);
  if (socket == nullptr || !socket->facts) return 0;
  const SocketFacts& facts = *socket->facts;
  std::string text;
  switch (which) {
    case Fact::LocalAddress: text = facts.local_address(); break;
    case Fact::CloseReason: text = facts.close_reason(); break;
    case Fact::RequestHead: text = facts.request_head(); break;
    case Fact::Protocol: text = facts.protocol(); break;
  }
  // Each is short: an address, a reason of at most 123 bytes, a head of at most 8 KiB.
  auto n = static_cast<std::uint32_t>(text.size());
  if (n > dest_size) return n;
  if (n > 0) std::memcpy(dest, text.data(), n);
  return n;
}

std::uint16_t SarvikContext::close_code(SocketHandle h) {
  SarvikSocket* socket = sockets_.get(h);
  return socket && socket->facts ? socket->facts->close_code() : 0;
}

DataKind SarvikContext::data_kind(SocketHandle h) {
  SarvikSocket* socket = sockets_.get(h);
  return socket ? socket->data_kind : DataKind::None;
}

SocketHandle SarvikContext::connected_client(SocketHandle h) {
  SarvikSocket* socket = sockets_.get(h);
  return socket ? socket->client_handle : kInvalidHandle;
}

}  // namespace sarvik
