// Certificates for TLS tests, made at test time with the openssl command line in a temporary
// folder that is removed again: a test CA, a server certificate it signed for "localhost" and
// 127.0.0.1, and the bad variants a client must refuse.
#pragma once

#include <string>

#include "errs/errs.hpp"

namespace standin {

struct CertFiles {
  std::string cert;  // PEM certificate
  std::string key;   // PEM private key
};

class TestPKI {
 public:
  // Makes every file at once; Status() tells whether that worked.
  TestPKI();
  ~TestPKI();  // removes the folder
  TestPKI(const TestPKI&) = delete;
  TestPKI& operator=(const TestPKI&) = delete;

  // Empty on success; else what failed, with openssl's own output.
  const errs::Error& Status() const { return status_; }

  const std::string& Dir() const { return dir_; }
  // The CA certificate; point SSL_CERT_FILE at it to make clients trust the CA.
  const std::string& CaFile() const { return caFile_; }

  // Signed by the CA for DNS:localhost and IP:127.0.0.1, valid for a year.
  const CertFiles& Server() const { return server_; }
  // Signed by the CA for DNS:wrong.example only.
  const CertFiles& WrongHost() const { return wrongHost_; }
  // Signed by the CA with CN=localhost and no subjectAltName at all.
  const CertFiles& NameInCNOnly() const { return nameInCNOnly_; }
  // Signed by the CA for localhost and 127.0.0.1, but valid only on 1 January 2020.
  const CertFiles& Expired() const { return expired_; }
  // For localhost and 127.0.0.1, signed by its own key instead of the CA.
  const CertFiles& SelfSigned() const { return selfSigned_; }

 private:
  errs::Error Make();

  errs::Error status_;
  std::string dir_;
  std::string caFile_;
  CertFiles server_;
  CertFiles wrongHost_;
  CertFiles nameInCNOnly_;
  CertFiles expired_;
  CertFiles selfSigned_;
};

}  // namespace standin
