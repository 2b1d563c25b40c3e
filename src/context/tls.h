#pragma once
// The TLS client settings shared by wss WebSocket clients and https requests: server name
// indication, chain verification against the system trust store, host-name verification
// against the certificate's subjectAltName only (RFC 6125), TLS 1.0 as the lowest version, no
// compression and a fixed cipher list.

#include <openssl/ssl.h>

#include <boost/asio/ssl/context.hpp>
#include <memory>
#include <string_view>

namespace sarvik::tls {

inline constexpr const char* kCipherList =
    "DEFAULT:!aNULL:!eNULL:!MD5:!3DES:!DES:!RC4:!IDEA:!SEED:!aDSS:!SRP:!PSK";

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

// A process-wide Asio client context with the settings above, built on first use.
std::shared_ptr<boost::asio::ssl::context> client_context();

}  // namespace sarvik::tls
