// Test TLS material made in-process: a fresh self-signed certificate, a
// temporary file to hand it to a client, and a scoped environment variable.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "testing/temp_path.h"

namespace vantelmoor::dnsproxy::testing {

// A certificate and its private key, both PEM.
struct TestCertificate {
  std::string certificatePem;
  std::string privateKeyPem;
};

// A fresh EC P-256 key and a self-signed CA:TRUE certificate for it, valid
// from an hour ago for a day, whose subject alternative names are
// `altNames` in OpenSSL's syntax ("IP:127.0.0.1", "DNS:localhost").
// Trusting the certificate (e.g. through SSL_CERT_FILE) makes servers that
// present it verifiable. Throws std::runtime_error if OpenSSL fails.
TestCertificate makeSelfSignedCertificate(const std::vector<std::string>& altNames = {
                                              "IP:127.0.0.1", "IP:::1", "DNS:localhost"});

// A file in the temporary directory holding `contents`, removed with the
// object.
using testsupport::TempFile;

// Sets (or with nullopt unsets) an environment variable for the object's
// lifetime and then restores the previous value. Not thread-safe: use it
// while no other thread reads the environment.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::optional<std::string>& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> previous_;
};

}  // namespace vantelmoor::dnsproxy::testing
