#include "context/tls.h"

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <array>
#include <boost/asio/ip/address.hpp>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "context/blocking.h"
#include "context/error.h"

namespace sarvik::tls {
namespace {

// Where Linux distributions keep their certificate bundle and directory, in the order they are
// looked for when SSL_CERT_FILE / SSL_CERT_DIR are unset.
constexpr std::array<const char*, 6> kBundleFiles = {
    "/etc/ssl/certs/ca-certificates.crt",
    "/etc/pki/tls/certs/ca-bundle.crt",
    "/etc/ssl/ca-bundle.pem",
    "/etc/pki/tls/cacert.pem",
    "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",
    "/etc/ssl/cert.pem"};
constexpr std::array<const char*, 3> kCertDirs = {"/etc/ssl/certs", "/etc/pki/tls/certs",
                                                  "/etc/openssl/certs"};

const char* first_existing(const auto& paths) {
  for (const char* p : paths) {
    if (::access(p, R_OK) == 0) return p;
  }
  return nullptr;
}

}  // namespace

namespace {

// RFC 6125: the names a server certificate is for are in its subjectAltName. A certificate
// without a DNS or IP entry there is refused whatever its subject's common name says (OpenSSL
// and curl would otherwise match the host against that common name).
int require_subject_alt_name(int preverified, X509_STORE_CTX* store) {
  if (preverified != 1 || X509_STORE_CTX_get_error_depth(store) != 0) return preverified;
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(
      X509_STORE_CTX_get_current_cert(store), NID_subject_alt_name, nullptr, nullptr));
  bool named = false;
  for (int i = 0; names != nullptr && i < sk_GENERAL_NAME_num(names); ++i) {
    int type = sk_GENERAL_NAME_value(names, i)->type;
    named = named || type == GEN_DNS || type == GEN_IPADD;
  }
  GENERAL_NAMES_free(names);
  if (named) return 1;
  X509_STORE_CTX_set_error(store, X509_V_ERR_HOSTNAME_MISMATCH);
  return 0;
}

// What clients and servers share: the lowest version, no SSLv3, no compression, the ciphers.
bool apply_common(SSL_CTX* ctx, int min_version) {
  bool ok = SSL_CTX_set_min_proto_version(ctx, min_version) == 1;
  SSL_CTX_set_options(ctx, SSL_OP_NO_SSLv3 | SSL_OP_NO_COMPRESSION);
  return SSL_CTX_set_cipher_list(ctx, kCipherList) == 1 && ok;
}

bool apply_settings(SSL_CTX* ctx) {
  bool ok = apply_common(ctx, kClientMinVersion);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, require_subject_alt_name);
  return ok;
}

// SSL_CERT_FILE and SSL_CERT_DIR, read once: a store and the key it is kept under come from the
// same values.
struct TrustEnv {
  std::optional<std::string> file;
  std::optional<std::string> dir;

  static TrustEnv read() {
    auto get = [](const char* name) -> std::optional<std::string> {
      const char* v = std::getenv(name);
      if (v == nullptr) return std::nullopt;
      return std::string(v);
    };
    return {get("SSL_CERT_FILE"), get("SSL_CERT_DIR")};
  }
  // Unset differs from empty.
  std::string key() const {
    auto part = [](const std::optional<std::string>& v) {
      return v ? *v + '\n' : std::string(1, '\0');
    };
    return part(file) + part(dir);
  }
};

bool load_trust(SSL_CTX* ctx, const TrustEnv& env) {
  // OpenSSL's defaults follow SSL_CERT_FILE and SSL_CERT_DIR; each one that is unset is
  // replaced by the distribution's bundle or directory where it is, since OpenSSL's
  // compiled-in paths may not exist here.
  const char* file = env.file ? env.file->c_str() : first_existing(kBundleFiles);
  const char* dir = env.dir ? env.dir->c_str() : first_existing(kCertDirs);
  if (file != nullptr || dir != nullptr) return SSL_CTX_load_verify_locations(ctx, file, dir) == 1;
  return SSL_CTX_set_default_verify_paths(ctx) == 1;
}

bool load_trust(SSL_CTX* ctx) { return load_trust(ctx, TrustEnv::read()); }

}  // namespace

bool configure_client_context(SSL_CTX* ctx) {
  bool ok = apply_settings(ctx);
  return load_trust(ctx) && ok;
}

bool configure_client_context(SSL_CTX* ctx, X509_STORE* trust) {
  bool ok = apply_settings(ctx);
  if (trust == nullptr) return false;
  SSL_CTX_set1_cert_store(ctx, trust);
  return ok;
}

namespace {

// What was built for each value the variables had. Few distinct values occur in a process, so
// nothing is evicted.
struct TrustCache {
  // Held while a store is loaded, so that each value's store is loaded once even when several
  // connections ask for it at the same time.
  std::mutex load_mutex;
  std::map<std::string, std::shared_ptr<X509_STORE>> stores;
  // Taken on reactor threads: held only to look up or add an entry, never while loading.
  std::mutex contexts_mutex;
  std::map<std::string, std::shared_ptr<boost::asio::ssl::context>> contexts;
};

TrustCache& trust_cache() {
  static TrustCache* cache = new TrustCache;  // never destroyed: tasks may connect during exit
  return *cache;
}

std::shared_ptr<X509_STORE> store_for(const TrustEnv& env) {
  TrustCache& cache = trust_cache();
  std::string key = env.key();
  std::lock_guard lock(cache.load_mutex);
  if (auto it = cache.stores.find(key); it != cache.stores.end()) return it->second;
  SSL_CTX* scratch = SSL_CTX_new(TLS_client_method());
  if (scratch == nullptr) return nullptr;
  bool ok = load_trust(scratch, env);
  X509_STORE* store = SSL_CTX_get_cert_store(scratch);
  if (ok) X509_STORE_up_ref(store);
  SSL_CTX_free(scratch);
  if (!ok) return nullptr;  // not kept: the next call tries again
  std::shared_ptr<X509_STORE> shared(store, X509_STORE_free);
  cache.stores.emplace(std::move(key), shared);
  return shared;
}

std::shared_ptr<boost::asio::ssl::context> cached_context(const std::string& key) {
  TrustCache& cache = trust_cache();
  std::lock_guard lock(cache.contexts_mutex);
  auto it = cache.contexts.find(key);
  return it == cache.contexts.end() ? nullptr : it->second;
}

// The client context for the variables' current values, built when first asked for. Reads files.
std::shared_ptr<boost::asio::ssl::context> context_for_env() {
  TrustEnv env = TrustEnv::read();
  std::string key = env.key();
  if (auto ctx = cached_context(key)) return ctx;
  std::shared_ptr<X509_STORE> trust = store_for(env);
  auto ctx = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_client);
  // Without a store the context trusts nothing, so its handshakes fail their verification. It is
  // not kept: the next connection tries to load the store again.
  if (!configure_client_context(ctx->native_handle(), trust.get())) return ctx;
  TrustCache& cache = trust_cache();
  std::lock_guard lock(cache.contexts_mutex);
  return cache.contexts.try_emplace(std::move(key), std::move(ctx)).first->second;
}

}  // namespace

std::shared_ptr<X509_STORE> trust_store() { return store_for(TrustEnv::read()); }

bool configure_client_connection(SSL* ssl, std::string_view host) {
  std::string h(host);
  if (h.size() > 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  boost::system::error_code ec;
  boost::asio::ip::make_address(h, ec);
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  if (!ec) {
    // IP literals are matched against the certificate's IP addresses and never sent as SNI.
    return X509_VERIFY_PARAM_set1_ip_asc(param, h.c_str()) == 1;
  }
  // Never the subject's common name, even when the subjectAltName has no DNS entry.
  X509_VERIFY_PARAM_set_hostflags(
      param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS | X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
  return SSL_set_tlsext_host_name(ssl, h.c_str()) == 1 &&
         X509_VERIFY_PARAM_set1_host(param, h.c_str(), h.size()) == 1;
}

boost::asio::awaitable<std::shared_ptr<boost::asio::ssl::context>> client_context() {
  if (auto ctx = cached_context(TrustEnv::read().key())) co_return ctx;
  auto built = co_await run_blocking([] { return context_for_env(); });
  co_return built;
}

namespace {

// ALPN: http/1.1 is all the servers speak (WebSocket handshakes included). A client that offers
// only other protocols is refused with no_application_protocol (RFC 7301 section 3.2) rather
// than answered in a protocol it did not ask for; one that offers none gets no ALPN answer.
int select_alpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                unsigned int inlen, void*) {
  static constexpr unsigned char kHttp11[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  unsigned char* chosen = nullptr;
  unsigned char chosen_len = 0;
  if (SSL_select_next_proto(&chosen, &chosen_len, kHttp11, sizeof kHttp11, in, inlen) !=
      OPENSSL_NPN_NEGOTIATED) {
    return SSL_TLSEXT_ERR_ALERT_FATAL;
  }
  *out = chosen;
  *outlen = chosen_len;
  return SSL_TLSEXT_ERR_OK;
}

// An encrypted key is refused instead of prompting for its pass phrase on the terminal.
int no_pass_phrase(char*, int, int, void*) { return 0; }

// The reason of the first error OpenSSL queued on this thread (the cause; later ones say where
// it surfaced); the queue is emptied.
std::string openssl_reason() {
  unsigned long first = ERR_get_error();
  while (ERR_get_error() != 0) {
  }
  if (first == 0) return "unknown error";
  // A file that cannot be opened or read: the system's own words, as elsewhere in the library.
  if (ERR_SYSTEM_ERROR(first)) return os_error_text(static_cast<int>(ERR_GET_REASON(first)));
  if (const char* reason = ERR_reason_error_string(first)) return reason;
  char text[256];
  ERR_error_string_n(first, text, sizeof text);
  return text;
}

Failure tls_setup_failure(std::string_view what) {
  return Failure{fmt::format("TLS error: {}: {}", what, openssl_reason())};
}

}  // namespace

Result<std::shared_ptr<boost::asio::ssl::context>> server_context(const std::string& cert_file,
                                                                 const std::string& key_file) {
  ERR_clear_error();
  std::shared_ptr<boost::asio::ssl::context> ctx;
  try {
    ctx = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_server);
  } catch (const boost::system::system_error&) {
    return tls_setup_failure("no server context");
  }
  SSL_CTX* native = ctx->native_handle();
  if (!apply_common(native, kServerMinVersion)) return tls_setup_failure("the server settings");
  // Renegotiation costs the server a handshake at the client's will, for nothing a browser or
  // the library's clients need.
  SSL_CTX_set_options(native, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  SSL_CTX_set_verify(native, SSL_VERIFY_NONE, nullptr);
  SSL_CTX_set_alpn_select_cb(native, select_alpn, nullptr);
  SSL_CTX_set_default_passwd_cb(native, no_pass_phrase);
  if (SSL_CTX_use_certificate_chain_file(native, cert_file.c_str()) != 1) {
    return tls_setup_failure(fmt::format("tls_cert {}", cert_file));
  }
  if (SSL_CTX_use_PrivateKey_file(native, key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
    return tls_setup_failure(fmt::format("tls_key {}", key_file));
  }
  if (SSL_CTX_check_private_key(native) != 1) {
    return tls_setup_failure(fmt::format("tls_key {} does not belong to tls_cert {}", key_file,
                                         cert_file));
  }
  return ctx;
}

boost::asio::awaitable<Result<std::shared_ptr<boost::asio::ssl::context>>> load_server_context(
    CertFiles files) {
  auto job = [files = std::move(files)] { return server_context(files.cert, files.key); };
  co_return co_await run_blocking(std::move(job));
}

}  // namespace sarvik::tls
