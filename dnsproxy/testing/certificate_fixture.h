// The base of a test fixture whose tests talk to TLS servers presenting one
// self-signed certificate: made once per suite (making a key is slow under
// the sanitizers) and trusted through SSL_CERT_FILE during every test.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "testing/test_certificate.h"

namespace vantelmoor::dnsproxy::testing {

class CertificateFixture : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    certificate = std::make_unique<TestCertificate>(makeSelfSignedCertificate());
    trustFile = std::make_unique<TempFile>(certificate->certificatePem);
  }
  static void TearDownTestSuite() {
    trustFile.reset();
    certificate.reset();
  }

  inline static std::unique_ptr<const TestCertificate> certificate;
  inline static std::unique_ptr<const TempFile> trustFile;

 private:
  ScopedEnv trust_{"SSL_CERT_FILE", trustFile->path()};
};

}  // namespace vantelmoor::dnsproxy::testing
