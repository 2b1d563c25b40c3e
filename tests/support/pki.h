#pragma once
// Certificates made for a test by the openssl command, in a folder of their own that goes with
// the object: two CAs (a test trusts the first one only) and server certificates for the cases
// that must be accepted or refused. Each certificate NAME has NAME.pem and its key NAME.key.
//
//   ca, other-ca   the CAs
//   server         signed by ca for 127.0.0.1, ::1 and localhost
//   good           signed by ca for 127.0.0.1
//   localhost      signed by ca for localhost
//   wrong-name     signed by ca for other.example only
//   untrusted      signed by other-ca for 127.0.0.1
//   expired        signed by ca for 127.0.0.1, valid in January 2020 only
//   self-signed    its own issuer, for 127.0.0.1
//   cn-only        signed by ca, "localhost" in the subject's common name, no subjectAltName

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "support/files.h"
#include "support/process.h"

namespace sarvik::test {

class Pki {
 public:
  // Makes the certificates in a new temporary folder, removed with the Pki.
  Pki();
  // Whether every certificate was made (a failure has been reported to GoogleTest).
  bool ok() const { return ok_; }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  std::string cert(const std::string& name) const { return path(name + ".pem"); }
  std::string key(const std::string& name) const { return path(name + ".key"); }
  // The environment of a client of the library that trusts the first CA only.
  Environment trust() const {
    return {{"SSL_CERT_FILE", cert("ca")}, {"SSL_CERT_DIR", path("empty")}};
  }
  // A copy of NAME's key encrypted with a pass phrase; its path.
  std::string encrypted_key(const std::string& name);

 private:
  bool openssl(std::vector<std::string> args);
  std::vector<std::string> new_key(const std::string& name);
  bool ca(const std::string& name);
  bool request(const std::string& name, const std::string& san);
  bool cn_only(const std::string& name, const std::string& issuer, const std::string& cn);
  bool leaf(const std::string& name, const std::string& issuer, const std::string& san);
  bool expired(const std::string& name, const std::string& san);
  bool self_signed(const std::string& name, const std::string& san);

  TempDir dir_;
  bool ok_ = false;
};

}  // namespace sarvik::test
