/*
 * Builds a set of certificates by running the openssl command step by step, leaving the results as
 * files in one folder. The constructor drives it: the CAs come first, then the certificates signed
 * with their files. new_key supplies the options for a fresh key, which ca, request, cn_only and
 * self_signed complete into a req command; leaf and expired sign what request wrote.
 */
#include "support/pki.h"

#include <gtest/gtest.h>

#include <fstream>

#include "support/process.h"

namespace sarvik::test {

namespace fs = std::filesystem;

Pki::Pki() {
  // trust() names this empty folder as SSL_CERT_DIR, so that no further CAs are found through a
  // directory.
  if (dir_.path().empty() || !fs::create_directory(dir_ / "empty")) {
    ADD_FAILURE() << "could not make a folder for the certificates";
    return;
  }
  // The chain stops at the first failure, so ok_ is true only when each step worked. ca and
  // other-ca must stay ahead of the entries they sign.
  ok_ = ca("ca") && ca("other-ca") && leaf("server", "ca", "IP:127.0.0.1,IP:::1,DNS:localhost") &&
        leaf("good", "ca", "IP:127.0.0.1") && leaf("wrong-name", "ca", "DNS:other.example") &&
        leaf("untrusted", "other-ca", "IP:127.0.0.1") && expired("expired", "IP:127.0.0.1") &&
        self_signed("self-signed", "IP:127.0.0.1") && leaf("localhost", "ca", "DNS:localhost") &&
        cn_only("cn-only", "ca", "localhost");
}

// Needs NAME.key to exist. The path comes back even when openssl fails; the failure then shows in
// the GoogleTest result.
std::string Pki::encrypted_key(const std::string& name) {
  std::string out = path(name + "-encrypted.key");
  openssl({"pkey", "-in", key(name), "-aes256", "-passout", "pass:sarvik", "-out", out});
  return out;
}

bool Pki::openssl(std::vector<std::string> args) {
  args.insert(args.begin(), "/usr/bin/openssl");
  ProgramOutput r = run_program(args);
  if (r.exit_code != 0) ADD_FAILURE() << "openssl failed: " << r.output();
  return r.exit_code == 0;
}

// -nodes leaves the key without a pass phrase, so signing with it later asks for none.
std::vector<std::string> Pki::new_key(const std::string& name) {
  return {"-newkey", "ec",      "-pkeyopt", "ec_paramgen_curve:prime256v1",
          "-nodes",  "-keyout", key(name)};
}

bool Pki::ca(const std::string& name) {
  auto args = new_key(name);
  // new_key returns options only, so the subcommand has to go in front of them.
  args.insert(args.begin(), {"req", "-x509"});
  args.insert(args.end(),
              {"-out", cert(name), "-days", "2", "-subj", "/CN=sarvik " + name, "-addext",
               "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign"});
  return openssl(args);
}

bool Pki::request(const std::string& name, const std::string& san) {
  auto args = new_key(name);
  args.insert(args.begin(), "req");
  args.insert(args.end(), {"-out", path(name + ".csr"), "-subj", "/CN=sarvik " + name, "-addext",
                           "subjectAltName=" + san});
  return openssl(args);
}

// The host name in the subject's common name only, without a subjectAltName.
bool Pki::cn_only(const std::string& name, const std::string& issuer, const std::string& cn) {
  auto args = new_key(name);
  args.insert(args.begin(), "req");
  // With no -addext here and no -copy_extensions below, the subject is the one place that holds
  // the host name.
  args.insert(args.end(), {"-out", path(name + ".csr"), "-subj", "/CN=" + cn});
  return openssl(args) &&
         openssl({"x509", "-req", "-in", path(name + ".csr"), "-CA", cert(issuer), "-CAkey",
                  key(issuer), "-CAcreateserial", "-days", "2", "-out", cert(name)});
}

bool Pki::leaf(const std::string& name, const std::string& issuer, const std::string& san) {
  // openssl x509 -req leaves out the extensions of a request unless told to copy them; without
  // -copy_extensions the subjectAltName would be lost.
  return request(name, san) &&
         openssl({"x509", "-req", "-in", path(name + ".csr"), "-CA", cert(issuer), "-CAkey",
                  key(issuer), "-CAcreateserial", "-copy_extensions", "copyall", "-days", "2",
                  "-out", cert(name)});
}

// Valid for January 2020 only, through `openssl ca`, which takes explicit dates.
bool Pki::expired(const std::string& name, const std::string& san) {
  // openssl ca keeps its records in files that must exist first: an empty index and a starting
  // serial. Each temporary stream closes at the end of its statement, so the contents are written
  // before the command runs.
  std::ofstream(path("index.txt")).close();
  std::ofstream(path("serial")) << "01\n";
  std::ofstream(path("ca.cnf")) << "[ca]\ndefault_ca = d\n[d]\ndatabase = " << path("index.txt")
                                << "\nnew_certs_dir = " << dir_.path()
                                << "\nserial = " << path("serial")
                                << "\ndefault_md = sha256\npolicy = p\ncopy_extensions = copy\n"
                                   "unique_subject = no\n[p]\ncommonName = supplied\n";
  return request(name, san) &&
         openssl({"ca", "-batch", "-config", path("ca.cnf"), "-cert", cert("ca"), "-keyfile",
                  key("ca"), "-in", path(name + ".csr"), "-out", cert(name), "-startdate",
                  "20200101000000Z", "-enddate", "20200201000000Z", "-notext"});
}

// The new key signs its own certificate, so this step needs no CA files.
bool Pki::self_signed(const std::string& name, const std::string& san) {
  auto args = new_key(name);
  args.insert(args.begin(), {"req", "-x509"});
  args.insert(args.end(), {"-out", cert(name), "-days", "2", "-subj", "/CN=sarvik " + name,
                           "-addext", "subjectAltName=" + san});
  return openssl(args);
}

}  // namespace sarvik::test
