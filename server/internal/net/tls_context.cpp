#include "net/tls_context.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>

namespace net {
namespace {

// OpenSSL's text for the last error on this thread, or what was being done.
std::string opensslError(const std::string& what) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return what;
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return what + ": " + text;
}

constexpr const char* kTls12Ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

}  // namespace

errs::Result<std::unique_ptr<boost::asio::ssl::context>> ServerTLSContext(
    const std::string& certFile, const std::string& keyFile) {
  auto ctx = std::make_unique<boost::asio::ssl::context>(boost::asio::ssl::context::tls_server);
  SSL_CTX* raw = ctx->native_handle();
  SSL_CTX_set_min_proto_version(raw, TLS1_2_VERSION);
  SSL_CTX_set_options(raw, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  // TLS 1.2 with forward secrecy and authenticated encryption only: no RSA key exchange, no CBC
  // and no SHA-1. TLS 1.3's suites (all of them AEAD with ECDHE) are OpenSSL's defaults.
  if (SSL_CTX_set_cipher_list(raw, kTls12Ciphers) != 1) {
    return errs::Error::New(opensslError("cannot set the TLS 1.2 cipher suites"));
  }
  if (SSL_CTX_use_certificate_chain_file(raw, certFile.c_str()) != 1) {
    return errs::Error::New(opensslError("cannot load the TLS certificate " + certFile));
  }
  if (SSL_CTX_use_PrivateKey_file(raw, keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
    return errs::Error::New(opensslError("cannot load the TLS key " + keyFile));
  }
  if (SSL_CTX_check_private_key(raw) != 1) {
    return errs::Error::New(opensslError("the TLS key does not belong to the certificate"));
  }
  return ctx;
}

}  // namespace net
