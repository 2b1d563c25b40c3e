#include "context/error.h"

#include <fmt/format.h>

#include <cstring>
#include <new>
#include <stdexcept>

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

std::string exception_text(const std::exception_ptr& e) noexcept {
  try {
    try {
      std::rethrow_exception(e);
    } catch (const std::bad_alloc&) {
      return std::string(kOutOfMemory);
    } catch (const std::length_error&) {
      return std::string(kOutOfMemory);
    } catch (const std::exception& ex) {
      return ex.what();
    } catch (...) {
      return "unknown exception";
    }
  } catch (...) {
    // Not even the text could be allocated; this one fits in the string itself.
    return "out of memory";
  }
}

}  // namespace sarvik
