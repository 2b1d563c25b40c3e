/*
 * Reads the proxy variables into plain strings, from which proxy_for later picks by scheme without
 * touching the environment again.
 */
#include "context/httpfuncs/client/proxy_env.h"

#include <cstdlib>

namespace sarvik::httpfuncs::client {
namespace {

std::string first_set(const Getenv& getenv, const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    const char* v = getenv(name);
    // A variable set to an empty string counts as unset, so the lower-case name still gets its
    // turn.
    if (v != nullptr && *v != '\0') return v;
  }
  return {};
}

}  // namespace

ProxyEnv read_proxy_env(const Getenv& getenv) {
  ProxyEnv env;
  if (getenv("REQUEST_METHOD") == nullptr) env.http = first_set(getenv, "HTTP_PROXY", "http_proxy");
  env.https = first_set(getenv, "HTTPS_PROXY", "https_proxy");
  env.all = first_set(getenv, "ALL_PROXY", "all_proxy");
  env.no_proxy = first_set(getenv, "NO_PROXY", "no_proxy");
  return env;
}

ProxyEnv read_proxy_env() {
  return read_proxy_env([](const char* name) { return std::getenv(name); });
}

// The result refers into `env`, which must outlive it.
const std::string& proxy_for(const ProxyEnv& env, std::string_view scheme) {
  const std::string& own = scheme == "https" ? env.https : env.http;
  return own.empty() ? env.all : own;
}

}  // namespace sarvik::httpfuncs::client
