#pragma once

#include <boost/system/error_code.hpp>
#include <exception>
#include <string>
#include <string_view>

namespace sarvik {

// An operating-system error as the host sees it: "<the system's description> (os error N)".
std::string os_error_text(int errnum);

// Renders an error code: system-category codes as os_error_text, others by their own message.
std::string error_text(const boost::system::error_code& ec);

// What a socket reports when an allocation failed inside its task.
inline constexpr std::string_view kOutOfMemory = "Space limit exceeded: out of memory";

// The text of an exception that ended a task: kOutOfMemory for a failed allocation (bad_alloc, or
// length_error for a size no container can hold), what() of any other std::exception. Never
// throws: when even that text cannot be allocated it gives "out of memory", which needs none.
std::string exception_text(const std::exception_ptr& e) noexcept;

}  // namespace sarvik
