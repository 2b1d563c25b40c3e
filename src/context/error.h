#pragma once

#include <boost/system/error_code.hpp>
#include <string>

namespace sarvik {

// An operating-system error as the host sees it: "<the system's description> (os error N)".
std::string os_error_text(int errnum);

// Renders an error code: system-category codes as os_error_text, others by their own message.
std::string error_text(const boost::system::error_code& ec);

}  // namespace sarvik
