// The host parser: IPv6 literals, opaque hosts of non-special URLs, and domains with their IPv4
// forms.
#include <cstdint>
#include <string>
#include <string_view>

#include "context/url/url_internal.h"

namespace sarvik::url {
namespace detail {
namespace {

// Fills address from the text between the brackets. piece is the next index to write and compress
// the index just after the "::", or -1 without one. For "1::2" the loop stores 1 at index 0, skips
// index 1, sets compress to 2 and stores 2 there; the final step moves that 2 to index 7.
bool parse_ipv6(std::string_view in, std::uint16_t (&address)[8]) {
  const std::size_t n = in.size();
  auto at = [&](std::size_t i) { return i < n ? in[i] : '\0'; };
  for (auto& piece : address) piece = 0;
  int piece = 0;
  int compress = -1;
  std::size_t p = 0;
  if (at(p) == ':') {
    if (at(p + 1) != ':') return false;
    p += 2;
    compress = ++piece;
  }
  while (p < n) {
    if (piece == 8) return false;
    if (in[p] == ':') {
      // A second "::" would leave it open how many zeros each one stands for.
      if (compress != -1) return false;
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    // Four hex digits are the most that fit 16 bits. A fifth is left unread and fails below, as it
    // is neither a colon nor a dot.
    while (length < 4 && p < n && is_ascii_hex(in[p])) {
      value = value * 16 + static_cast<unsigned>(hex_value(in[p]));
      ++p;
      ++length;
    }
    if (p < n && in[p] == '.') {
      // An embedded IPv4 address fills the last two pieces.
      if (length == 0) return false;
      // The digits just read as hexadecimal were really the first decimal number, so step back and
      // read them again.
      p -= static_cast<std::size_t>(length);
      if (piece > 6) return false;
      int numbers_seen = 0;
      while (p < n) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (in[p] != '.' || numbers_seen >= 4) return false;
          ++p;
        }
        if (p >= n || !is_ascii_digit(in[p])) return false;
        while (p < n && is_ascii_digit(in[p])) {
          int number = in[p] - '0';
          if (ipv4_piece == -1) {
            ipv4_piece = number;
          } else if (ipv4_piece == 0) {
            // A number that starts with 0 may have no further digit: "0" passes and "01" fails.
            return false;
          } else {
            ipv4_piece = ipv4_piece * 10 + number;
          }
          if (ipv4_piece > 255) return false;
          ++p;
        }
        // Two numbers share a piece: 192.0 gives 192 * 256 + 0 = 0xC000. piece therefore moves on
        // only after the second and the fourth number.
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return false;
      // Leaves the outer loop before the store at its end, which would write the hexadecimal
      // misreading.
      break;
    }
    if (p < n && in[p] == ':') {
      ++p;
      // A single colon at the end fails here, whereas in "1::" another colon follows and the next
      // round handles it.
      if (p >= n) return false;
    } else if (p < n) {
      return false;
    }
    address[piece++] = static_cast<std::uint16_t>(value);
  }
  if (compress != -1) {
    // The number of pieces written after the "::". They are swapped to the end one by one, last
    // first, and the zeros they trade places with fill the gap.
    int swaps = piece - compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::uint16_t t = address[piece];
      address[piece] = address[compress + swaps - 1];
      address[compress + swaps - 1] = t;
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return false;
  }
  return true;
}

void serialize_ipv6(const std::uint16_t (&address)[8], std::string& out) {
  // The first longest run of two or more zero pieces is written as "::".
  int compress = -1;
  // Starting at 1 leaves a lone zero piece written as "0", and the strict comparison below keeps
  // the first of two equally long runs.
  int best = 1;
  for (int i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > best) {
      best = j - i;
      compress = i;
    }
    i = j;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  out += '[';
  for (int i = 0; i < 8; ++i) {
    if (i == compress) {
      // A piece before the run has already written its own colon, so one more completes the "::";
      // only a run at the very start needs both.
      out += i == 0 ? "::" : ":";
      i += best - 1;
      continue;
    }
    unsigned v = address[i];
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      unsigned digit = (v >> shift) & 15;
      // Leading zero digits are dropped, but the last digit is written in any case, so a zero
      // piece still gives "0".
      if (digit != 0 || started || shift == 0) {
        out += kHex[digit];
        started = true;
      }
    }
    if (i != 7) out += ':';
  }
  out += ']';
}

// Above every limit parse_ipv4 checks, yet small enough that one more step, times 16 plus 15,
// cannot overflow 64 bits. A very long number thus stays too large instead of wrapping round to a
// valid one.
constexpr std::uint64_t kIpv4Saturated = std::uint64_t{1} << 33;

// One part of an IPv4 address: decimal, octal with a leading 0, or hexadecimal with 0x.
bool parse_ipv4_number(std::string_view in, std::uint64_t& value) {
  if (in.empty()) return false;
  unsigned radix = 10;
  if (in.size() >= 2 && in[0] == '0' && (in[1] | 0x20) == 'x') {
    radix = 16;
    // "0x" with nothing after it is accepted and counts as 0.
    in.remove_prefix(2);
  } else if (in.size() >= 2 && in[0] == '0') {
    radix = 8;
    in.remove_prefix(1);
  }
  value = 0;
  for (char c : in) {
    unsigned digit;
    if (radix == 16) {
      if (!is_ascii_hex(c)) return false;
      digit = static_cast<unsigned>(hex_value(c));
    } else {
      if (!is_ascii_digit(c) || static_cast<unsigned>(c - '0') >= radix) return false;
      digit = static_cast<unsigned>(c - '0');
    }
    value = value * radix + digit;
    if (value > kIpv4Saturated) value = kIpv4Saturated;
  }
  return true;
}

// Decides whether a host must be an IPv4 address. A last label made only of digits counts even if
// it is not a valid number, so "1.09" is reported as a bad address rather than accepted as a
// domain.
bool ends_in_number(std::string_view host) {
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  std::size_t dot = host.rfind('.');
  std::string_view last = dot == host.npos ? host : host.substr(dot + 1);
  if (last.empty()) return false;
  bool digits = true;
  for (char c : last) digits = digits && is_ascii_digit(c);
  if (digits) return true;
  std::uint64_t ignored;
  return parse_ipv4_number(last, ignored);
}

// Takes one to four parts, the last of which fills all the bytes the others leave. "127.1" has two
// parts, so the last may go up to 2^24 - 1, and the result is 127 * 2^24 + 1, that is 127.0.0.1.
bool parse_ipv4(std::string_view host, std::uint32_t& address) {
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  std::uint64_t numbers[4];
  std::size_t count = 0;
  for (;;) {
    std::size_t dot = host.find('.');
    // Checked before the store, so that a fifth part cannot write past the array.
    if (count == 4) return false;
    if (!parse_ipv4_number(host.substr(0, dot), numbers[count++])) return false;
    if (dot == host.npos) break;
    host.remove_prefix(dot + 1);
  }
  for (std::size_t i = 0; i + 1 < count; ++i) {
    if (numbers[i] > 255) return false;
  }
  if (numbers[count - 1] >= (std::uint64_t{1} << (8 * (5 - count)))) return false;
  std::uint64_t v = numbers[count - 1];
  for (std::size_t i = 0; i + 1 < count; ++i) v += numbers[i] << (8 * (3 - i));
  address = static_cast<std::uint32_t>(v);
  return true;
}

void serialize_ipv4(std::uint32_t address, std::string& out) {
  for (int shift = 24; shift >= 0; shift -= 8) {
    unsigned part = (address >> shift) & 255;
    if (part >= 100) out += static_cast<char>('0' + part / 100);
    if (part >= 10) out += static_cast<char>('0' + part / 10 % 10);
    out += static_cast<char>('0' + part % 10);
    if (shift != 0) out += '.';
  }
}

// Decodes in a single pass, so "%2541" becomes "%41" and no further. A '%' without two hex digits
// after it is kept as it stands.
std::string percent_decode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '%' && i + 2 < in.size() && is_ascii_hex(in[i + 1]) && is_ascii_hex(in[i + 2])) {
      out += static_cast<char>(hex_value(in[i + 1]) * 16 + hex_value(in[i + 2]));
      i += 2;
    } else {
      out += in[i];
    }
  }
  return out;
}

// Domain to ASCII and the check for characters a domain cannot hold; appends to out.
std::optional<ParseError> domain_step(std::string_view domain, std::string& out) {
  // out may already hold the start of a URL; only what follows mark belongs to this domain.
  const std::size_t mark = out.size();
  // ToASCII of an ASCII domain is its lower-case form.
  out.append(domain);
  // UTS #46 keeps ASCII characters as they are, so a forbidden one fails the domain either way
  // and is reported as such at once. Not '<' and '>': NFC composes them with a following U+0338
  // into valid characters.
  bool ascii = true;
  bool angle_bracket = false;
  for (std::size_t i = mark; i < out.size(); ++i) {
    char c = out[i];
    if (!in_class(c, kForbiddenDomain | kUpper | kNonAscii)) continue;
    if (in_class(c, kNonAscii)) {
      ascii = false;
    } else if (c == '<' || c == '>') {
      angle_bracket = true;
    } else if (in_class(c, kForbiddenDomain)) {
      return ParseError::invalid_domain_character;
    } else {
      out[i] = ascii_lower(c);
    }
  }
  // With no non-ASCII character there is nothing that could have combined with the bracket, so it
  // is forbidden after all.
  if (ascii && angle_bracket) return ParseError::invalid_domain_character;
  if (!ascii) {
    // Drops the partly lower-cased copy, since the conversion starts again from the original
    // domain.
    out.resize(mark);
    if (!idna_to_ascii(domain, out)) return ParseError::invalid_international_domain_name;
    // The mapping can turn non-ASCII characters into forbidden ASCII ones, such as a full-width
    // percent sign into '%', so the result needs its own check.
    for (std::size_t i = mark; i < out.size(); ++i) {
      if (in_class(out[i], kForbiddenDomain)) return ParseError::invalid_domain_character;
    }
  }
  // Checked last because a domain made only of characters the mapping removes, such as soft
  // hyphens, becomes empty only now.
  if (out.size() == mark) return ParseError::empty_host;
  return {};
}

}  // namespace

// Appends the serialized host to out and sets kind only on success. After an error out may hold
// part of the host, so the caller must not use what was added.
std::optional<ParseError> parse_host(std::string_view input, bool special, std::string& out,
                                     HostKind& kind) {
  if (!input.empty() && input.front() == '[') {
    std::uint16_t address[8];
    if (input.size() < 2 || input.back() != ']' ||
        !parse_ipv6(input.substr(1, input.size() - 2), address)) {
      return ParseError::invalid_ipv6_address;
    }
    serialize_ipv6(address, out);
    kind = HostKind::ipv6;
    return {};
  }
  if (!special) {
    for (char c : input) {
      if (in_class(c, kForbiddenHost)) return ParseError::invalid_domain_character;
    }
    // An opaque host is neither percent-decoded nor lower-cased, and digits in it are not read as
    // an IPv4 address.
    append_encoded(out, input, kC0Control);
    kind = input.empty() ? HostKind::empty : HostKind::opaque;
    return {};
  }

  std::string decoded;
  std::string_view domain = input;
  if (input.find('%') != input.npos) {
    decoded = percent_decode(input);
    domain = decoded;
  }
  const std::size_t mark = out.size();
  if (auto err = domain_step(domain, out)) return err;
  // A view into out, so it must not be used once out is resized or appended to below.
  std::string_view ascii = std::string_view(out).substr(mark);
  if (ends_in_number(ascii)) {
    std::uint32_t address;
    if (!parse_ipv4(ascii, address)) return ParseError::invalid_ipv4_address;
    out.resize(mark);
    serialize_ipv4(address, out);
    kind = HostKind::ipv4;
  } else {
    kind = HostKind::domain;
  }
  return {};
}

}  // namespace detail

// Runs the domain step alone, without percent-decoding or IPv4 handling, so "0x7f.1" comes back
// unchanged.
Result<std::string, ParseError> domain_to_ascii(std::string_view input) {
  std::string out;
  if (auto err = detail::domain_step(input, out)) return *err;
  return out;
}

}  // namespace sarvik::url
