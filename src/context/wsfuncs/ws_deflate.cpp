#include "context/wsfuncs/ws_deflate.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstring>

namespace sarvik::wsfuncs {
namespace {

// Fast over small: a game's JSON state shrinks nearly as much at level 1 as at the default, at a
// fraction of the time on the reactor thread.
constexpr int kLevel = 1;
constexpr int kMemLevel = 8;
constexpr std::uint8_t kTail[4] = {0x00, 0x00, 0xFF, 0xFF};

bool iequals(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

bool token_char(char c) {
  auto u = static_cast<unsigned char>(c);
  if (std::isalnum(u)) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

class ListReader {
 public:
  explicit ListReader(std::string_view s) : s_(s) {}
  void blanks() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t')) ++i_;
  }
  bool at_end() const { return i_ == s_.size(); }
  bool take(char c) {
    if (i_ < s_.size() && s_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }
  std::optional<std::string> token() {
    std::size_t start = i_;
    while (i_ < s_.size() && token_char(s_[i_])) ++i_;
    if (i_ == start) return std::nullopt;
    return std::string(s_.substr(start, i_ - start));
  }
  std::optional<std::string> quoted() {
    if (!take('"')) return std::nullopt;
    std::string out;
    while (i_ < s_.size()) {
      char c = s_[i_++];
      if (c == '"') return out;
      if (c == '\\') {
        if (i_ == s_.size()) return std::nullopt;
        c = s_[i_++];
      }
      out += c;
    }
    return std::nullopt;
  }

 private:
  std::string_view s_;
  std::size_t i_ = 0;
};

// A window size as a parameter gives it: 8 to 15, without leading zeros.
std::optional<std::uint8_t> window_bits(const std::optional<std::string>& v) {
  if (!v || v->empty() || v->size() > 2 || (*v)[0] == '0') return std::nullopt;
  if (!std::all_of(v->begin(), v->end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  int n = std::stoi(*v);
  if (n < 8 || n > 15) return std::nullopt;
  return static_cast<std::uint8_t>(n);
}

// The parameters of one permessage-deflate item, checked as an offer (`answer` false) or as the
// server's answer to ours; nullopt when any is unknown, repeated or has a bad value. `offered`
// receives the offer's server_max_window_bits, which the answer repeats.
std::optional<DeflateParams> read_params(const ExtensionItem& item, bool answer,
                                         std::optional<std::uint8_t>* offered = nullptr) {
  DeflateParams p;
  std::vector<std::string_view> seen;
  for (const auto& [name, value] : item.params) {
    if (std::find(seen.begin(), seen.end(), name) != seen.end()) return std::nullopt;
    seen.push_back(name);
    if (name == "server_no_context_takeover") {
      if (value) return std::nullopt;
      p.server_no_context_takeover = true;
    } else if (name == "client_no_context_takeover") {
      if (value) return std::nullopt;
      p.client_no_context_takeover = true;
    } else if (name == "server_max_window_bits") {
      auto bits = window_bits(value);
      if (!bits) return std::nullopt;
      p.server_max_window_bits = *bits;
      if (offered) *offered = bits;
    } else if (name == "client_max_window_bits") {
      // An offer may leave the value out (the client takes a limit); an answer sets it.
      if (!value && answer) return std::nullopt;
      if (value) {
        auto bits = window_bits(value);
        if (!bits) return std::nullopt;
        // An offer's value only says what the client would like; the answer decides.
        if (answer) p.client_max_window_bits = *bits;
      }
    } else {
      return std::nullopt;
    }
  }
  return p;
}

}  // namespace

DeflateUse deflate_use(const DeflateParams& agreed, Role we_are) {
  bool server = we_are == Role::Server;
  DeflateUse use;
  use.send_window_bits = server ? agreed.server_max_window_bits : agreed.client_max_window_bits;
  use.send_reset = server ? agreed.server_no_context_takeover : agreed.client_no_context_takeover;
  use.receive_reset =
      server ? agreed.client_no_context_takeover : agreed.server_no_context_takeover;
  return use;
}

std::optional<std::vector<ExtensionItem>> parse_extensions(std::string_view list) {
  std::vector<ExtensionItem> out;
  ListReader r(list);
  for (;;) {
    r.blanks();
    if (r.at_end()) return out;
    if (r.take(',')) continue;  // empty list elements are allowed
    auto name = r.token();
    if (!name) return std::nullopt;
    ExtensionItem item{std::move(*name), {}};
    for (;;) {
      r.blanks();
      if (!r.take(';')) break;
      r.blanks();
      auto pname = r.token();
      if (!pname) return std::nullopt;
      r.blanks();
      std::optional<std::string> value;
      if (r.take('=')) {
        r.blanks();
        value = r.token();
        if (!value) value = r.quoted();
        if (!value) return std::nullopt;
      }
      item.params.emplace_back(std::move(*pname), std::move(value));
    }
    out.push_back(std::move(item));
    r.blanks();
    if (r.at_end()) return out;
    if (!r.take(',')) return std::nullopt;
  }
}

std::optional<DeflateAccept> accept_deflate(std::string_view offers) {
  auto items = parse_extensions(offers);
  if (!items) return std::nullopt;
  for (const ExtensionItem& item : *items) {
    if (!iequals(item.name, kDeflateName)) continue;
    std::optional<std::uint8_t> server_bits;
    auto p = read_params(item, false, &server_bits);
    if (!p) continue;  // an offer we must decline; the next may do
    DeflateAccept a{*p, std::string(kDeflateName)};
    if (p->server_no_context_takeover) a.answer += "; server_no_context_takeover";
    if (p->client_no_context_takeover) a.answer += "; client_no_context_takeover";
    if (server_bits) a.answer += "; server_max_window_bits=" + std::to_string(*server_bits);
    return a;
  }
  return std::nullopt;
}

std::optional<DeflateParams> read_deflate_answer(std::string_view answer) {
  auto items = parse_extensions(answer);
  if (!items || items->size() != 1 || !iequals(items->front().name, kDeflateName)) {
    return std::nullopt;
  }
  return read_params(items->front(), true);
}

Deflater::~Deflater() {
  if (ready_) deflateEnd(&z_);
}

bool Deflater::worth(std::size_t size) const {
  return size >= kMinSize && !broken_ && window_bits_ >= 9;
}

bool Deflater::compress(std::span<const std::uint8_t> in, Bytes& out) {
  if (!worth(in.size())) return false;
  if (!ready_) {
    if (deflateInit2(&z_, kLevel, Z_DEFLATED, -window_bits_, kMemLevel, Z_DEFAULT_STRATEGY) !=
        Z_OK) {
      broken_ = true;
      return false;
    }
    ready_ = true;
  }
  std::size_t start = out.size();
  out.resize(start + deflateBound(&z_, std::min<std::size_t>(in.size(), UINT_MAX / 2)) + 64);
  std::size_t used = start;
  const std::uint8_t* next = in.data();
  std::size_t left = in.size();
  for (;;) {
    // zlib counts in 32 bits: long messages go in by parts.
    auto part = static_cast<uInt>(std::min<std::size_t>(left, UINT_MAX / 2));
    z_.next_in = const_cast<Bytef*>(next);
    z_.avail_in = part;
    if (out.size() - used < 64) out.resize(out.size() + out.size() / 2 + 64);
    auto room = static_cast<uInt>(std::min<std::size_t>(out.size() - used, UINT_MAX / 2));
    z_.next_out = out.data() + used;
    z_.avail_out = room;
    int r = deflate(&z_, Z_SYNC_FLUSH);
    std::size_t consumed = part - z_.avail_in;
    next += consumed;
    left -= consumed;
    used += room - z_.avail_out;
    if (r != Z_OK && r != Z_BUF_ERROR) {
      // The peer never sees this message compressed, nor any later one: its window stays ours.
      broken_ = true;
      out.resize(start);
      return false;
    }
    if (left == 0 && z_.avail_out != 0) break;
  }
  // A sync flush ends with an empty stored block, which the receiver adds back by itself.
  if (used < start + 4 || std::memcmp(out.data() + used - 4, kTail, 4) != 0) {
    broken_ = true;
    out.resize(start);
    return false;
  }
  out.resize(used - 4);
  if (reset_) deflateReset(&z_);
  return true;
}

Inflater::~Inflater() {
  if (ready_) inflateEnd(&z_);
}

bool Inflater::start() {
  if (inflateInit2(&z_, -15) != Z_OK) return false;
  ready_ = true;
  return true;
}

void Inflater::input(const std::uint8_t* p, std::size_t n) {
  z_.next_in = const_cast<Bytef*>(p);
  z_.avail_in = static_cast<uInt>(n);
}

Inflater::Step Inflater::step(std::uint8_t* out, std::size_t room, std::size_t& produced) {
  produced = 0;
  if (!ready_ && !start()) return Step::NoMemory;
  if (ended_) {
    // Past a final block: the rest of the message is not read.
    z_.avail_in = 0;
    return Step::NeedInput;
  }
  z_.next_out = out;
  z_.avail_out = static_cast<uInt>(room);
  int r = inflate(&z_, Z_SYNC_FLUSH);
  produced = room - z_.avail_out;
  switch (r) {
    case Z_OK:
      return z_.avail_in == 0 && z_.avail_out != 0 ? Step::NeedInput : Step::Output;
    case Z_BUF_ERROR:
      return Step::NeedInput;
    case Z_STREAM_END:
      // A block marked final: the stream starts afresh with the next message.
      ended_ = true;
      return Step::Output;
    case Z_MEM_ERROR:
      return Step::NoMemory;
    default:
      error_ = z_.msg != nullptr ? z_.msg : "invalid data";
      return Step::Bad;
  }
}

void Inflater::end_message() {
  if (ready_ && (reset_ || ended_)) inflateReset(&z_);
  ended_ = false;
}

std::string Inflater::error() const { return error_; }

const std::uint8_t* deflate_tail() { return kTail; }

}  // namespace sarvik::wsfuncs
