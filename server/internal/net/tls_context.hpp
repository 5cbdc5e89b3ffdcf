// The relay's TLS: a server context from a certificate chain and its key, TLS 1.2 or later.
#pragma once

#include <boost/asio/ssl/context.hpp>
#include <memory>
#include <string>

#include "errs/errs.hpp"

namespace net {

// Loads certFile (PEM, the server's certificate first, then its chain) and keyFile (PEM) and
// checks that they belong together.
errs::Result<std::unique_ptr<boost::asio::ssl::context>> ServerTLSContext(
    const std::string& certFile, const std::string& keyFile);

}  // namespace net
