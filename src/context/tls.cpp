#include "context/tls.h"

#include <openssl/x509v3.h>
#include <unistd.h>

#include <array>
#include <boost/asio/ip/address.hpp>
#include <cstdlib>
#include <mutex>
#include <string>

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

bool apply_settings(SSL_CTX* ctx) {
  bool ok = SSL_CTX_set_min_proto_version(ctx, TLS1_VERSION) == 1;
  SSL_CTX_set_options(ctx, SSL_OP_NO_SSLv3 | SSL_OP_NO_COMPRESSION);
  ok = SSL_CTX_set_cipher_list(ctx, kCipherList) == 1 && ok;
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, require_subject_alt_name);
  return ok;
}

bool load_trust(SSL_CTX* ctx) {
  // OpenSSL's defaults follow SSL_CERT_FILE and SSL_CERT_DIR; each one that is unset is
  // replaced by the distribution's bundle or directory where it is, since OpenSSL's
  // compiled-in paths may not exist here.
  const char* file = std::getenv("SSL_CERT_FILE");
  const char* dir = std::getenv("SSL_CERT_DIR");
  if (file == nullptr) file = first_existing(kBundleFiles);
  if (dir == nullptr) dir = first_existing(kCertDirs);
  if (file != nullptr || dir != nullptr) return SSL_CTX_load_verify_locations(ctx, file, dir) == 1;
  return SSL_CTX_set_default_verify_paths(ctx) == 1;
}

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

std::shared_ptr<X509_STORE> trust_store() {
  static std::mutex mutex;
  static std::string key;
  static std::shared_ptr<X509_STORE> cached;
  auto env = [](const char* name) {
    const char* v = std::getenv(name);
    return v == nullptr ? std::string(1, '\0') : std::string(v) + '\n';
  };
  std::string k = env("SSL_CERT_FILE") + env("SSL_CERT_DIR");
  std::lock_guard lock(mutex);
  if (cached && key == k) return cached;
  SSL_CTX* scratch = SSL_CTX_new(TLS_client_method());
  if (scratch == nullptr) return nullptr;
  bool ok = load_trust(scratch);
  X509_STORE* store = SSL_CTX_get_cert_store(scratch);
  if (ok) X509_STORE_up_ref(store);
  SSL_CTX_free(scratch);
  if (!ok) return nullptr;  // not kept: the next call tries again
  cached = std::shared_ptr<X509_STORE>(store, X509_STORE_free);
  key = std::move(k);
  return cached;
}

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

std::shared_ptr<boost::asio::ssl::context> client_context() {
  static std::mutex mutex;
  static std::shared_ptr<boost::asio::ssl::context> ctx;
  std::lock_guard lock(mutex);
  if (!ctx) {
    auto c = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_client);
    configure_client_context(c->native_handle());
    ctx = std::move(c);
  }
  return ctx;
}

}  // namespace sarvik::tls
