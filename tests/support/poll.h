#pragma once
// Helpers for driving the library the way a host does: poll a handle until a status or a
// deadline, and read the data slot as bytes.

#include <chrono>
#include <cstdint>
#include <string>

#include "sarvik.h"

namespace sarvik_test {

using namespace std::chrono_literals;

inline constexpr std::chrono::milliseconds kDefaultWait = 10s;

// Updates `h` until it returns `want` or the deadline passes; returns the last status.
SarvikStatus poll_until(SarvikContext* ctx, SarvikHandle h, SarvikStatus want,
                        std::chrono::milliseconds limit = kDefaultWait);

// Updates `h` until it returns something other than OPENING / OPEN_IDLE (a message or an end);
// returns that status, or OPEN_IDLE at the deadline.
SarvikStatus poll_event(SarvikContext* ctx, SarvikHandle h,
                        std::chrono::milliseconds limit = kDefaultWait);

// The data slot's bytes.
std::string data(SarvikContext* ctx, SarvikHandle h);

// Reads OPEN_HAS_DATA payloads until `n` bytes arrived in all (or an end / the deadline).
std::string read_bytes(SarvikContext* ctx, SarvikHandle h, std::size_t n,
                       std::chrono::milliseconds limit = kDefaultWait);

}  // namespace sarvik_test
