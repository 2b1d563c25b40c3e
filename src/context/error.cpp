#include "context/error.h"

#include <fmt/format.h>

#include <cstring>

namespace sarvik {

std::string os_error_text(int errnum) {
  char buf[256];
  // GNU strerror_r: returns the text, which may or may not be in buf.
  const char* text = strerror_r(errnum, buf, sizeof buf);
  return fmt::format("{} (os error {})", text, errnum);
}

std::string error_text(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category() ||
      ec.category() == boost::system::generic_category()) {
    return os_error_text(ec.value());
  }
  return ec.message();
}

}  // namespace sarvik
