// The shared library exports the 31 C functions, the extensions beside them, and nothing else.

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <set>
#include <string>

namespace {

TEST(SharedLibrary, ExportsExactlyTheCInterface) {
  // -D reads the dynamic symbol table and --defined-only leaves out what the library itself
  // imports. The quotes keep a path with blanks in one argument.
  std::string cmd = "nm -D --defined-only '";
  cmd += SARVIK_SHARED_LIBRARY;
  cmd += "'";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::set<std::string> exported;
  std::array<char, 512> line;
  while (fgets(line.data(), line.size(), p) != nullptr) {
    char addr[64], type[8], name[400];
    // Each width is one less than its buffer, which leaves room for the terminating zero. A line
    // without three parts is passed over.
    if (std::sscanf(line.data(), "%63s %7s %399s", addr, type, name) == 3) exported.insert(name);
  }
  // popen succeeds once the shell starts, so a failure of nm shows up only in this exit status;
  // without the check it would look like missing exports.
  ASSERT_EQ(pclose(p), 0);
  const std::set<std::string> original = {
      "sarvik_version", "sarvik_init", "sarvik_get_or_init_static", "sarvik_shutdown",
      "sarvik_invalid_handle", "sarvik_handle_is_valid", "sarvik_open_ws", "sarvik_listen_ws",
      "sarvik_open_tcp", "sarvik_listen_tcp", "sarvik_simple_http_get", "sarvik_simple_http_post",
      "sarvik_serve_static_http", "sarvik_serve_http", "sarvik_serve_dynamic_http",
      "sarvik_close", "sarvik_close_all", "sarvik_status", "sarvik_update",
      "sarvik_update_blocking", "sarvik_send", "sarvik_send_binary", "sarvik_add_virtual_file",
      "sarvik_remove_virtual_file", "sarvik_get_data_size", "sarvik_get_data",
      "sarvik_unsafe_get_data_ptr", "sarvik_clear_data", "sarvik_get_connected_client_handle",
      "sarvik_get_nanoid", "sarvik_sleep_ms"};
  // A set drops duplicates, so a name listed twice above would make the count fall short.
  EXPECT_EQ(original.size(), 31u);
  const std::set<std::string> extensions = {"sarvik_set_log_callback", "sarvik_set_log_filter",
                                            "sarvik_try_send", "sarvik_try_send_binary",
                                            "sarvik_get_data_kind", "sarvik_get_error_kind",
                                            "sarvik_get_local_address", "sarvik_open_tcp_ex",
                                            "sarvik_listen_tcp_ex", "sarvik_http_request",
                                            "sarvik_serve_static_http_ex", "sarvik_serve_http_ex",
                                            "sarvik_serve_dynamic_http_ex"};
  std::set<std::string> expected = original;
  expected.insert(extensions.begin(), extensions.end());
  // Fails in both directions, for a missing name and for an extra one, so a new export has to be
  // added to the extensions above.
  EXPECT_EQ(exported, expected);
}

}  // namespace
