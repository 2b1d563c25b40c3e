#pragma once
// The TLS settings of the library, in one place for clients and servers alike: the protocol
// versions, the cipher list and no compression.
//
// Clients (wss WebSocket clients and https requests): server name indication, chain verification
// against the system trust store, host-name verification against the certificate's
// subjectAltName only (RFC 6125), TLS 1.0 as the lowest version.
//
// Servers (the listeners given tls_cert and tls_key): TLS 1.2 and 1.3 only, ALPN http/1.1, no
// renegotiation, no client certificates.

#include <openssl/ssl.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>
#include <memory>
#include <string>
#include <string_view>

#include "context/result.h"

namespace sarvik::tls {

inline constexpr const char* kCipherList =
    "DEFAULT:!aNULL:!eNULL:!MD5:!3DES:!DES:!RC4:!IDEA:!SEED:!aDSS:!SRP:!PSK";
inline constexpr int kClientMinVersion = TLS1_VERSION;
inline constexpr int kServerMinVersion = TLS1_2_VERSION;

// Applies the client settings and the trust store to an OpenSSL context (Asio's, or the one curl
// hands to its SSL_CTX callback). Returns false when OpenSSL refused one of them.
bool configure_client_context(SSL_CTX* ctx);

// The same settings with a trust store loaded before (see trust_store), for a context built on
// the reactor thread, where reading the store's files is not acceptable. False for a null store.
bool configure_client_context(SSL_CTX* ctx, X509_STORE* trust);

// The trust store that configure_client_context(ctx) loads, loaded once per distinct
// SSL_CERT_FILE / SSL_CERT_DIR and shared; null when it cannot be loaded. Reads files: call it
// off the reactor thread (run_blocking).
std::shared_ptr<X509_STORE> trust_store();

// Per connection: SNI (for names, not IP literals) and the name or address the peer's
// certificate must match.
bool configure_client_connection(SSL* ssl, std::string_view host);

// An Asio client context with the settings above and the trust store of the current
// SSL_CERT_FILE / SSL_CERT_DIR: built once per distinct value (off the reactor thread, through
// run_blocking) and shared. Must be awaited on a reactor thread.
boost::asio::awaitable<std::shared_ptr<boost::asio::ssl::context>> client_context();

// A listener's server context: the settings above, the certificate chain from `cert_file` (PEM,
// the server's certificate first, then the intermediates) and the private key from `key_file`
// (PEM, unencrypted), which must belong to the certificate. Fails with "TLS error: ..." and
// OpenSSL's reason when a file is missing, unreadable or not what it should be. Reads files:
// call it off the reactor thread (run_blocking).
Result<std::shared_ptr<boost::asio::ssl::context>> server_context(const std::string& cert_file,
                                                                 const std::string& key_file);

// A listener's certificate chain and key files, as the options text named them.
struct CertFiles {
  std::string cert;
  std::string key;
};

// server_context, built off the reactor thread. Must be awaited on a reactor thread.
boost::asio::awaitable<Result<std::shared_ptr<boost::asio::ssl::context>>> load_server_context(
    CertFiles files);

}  // namespace sarvik::tls
