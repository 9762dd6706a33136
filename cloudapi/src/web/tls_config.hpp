// The HTTPS listeners' TLS settings, built from a PEM certificate chain and
// a PEM private key.
#pragma once

#include <filesystem>
#include <string_view>

#include "kit/core_error.hpp"
#include "net/listener.hpp"
#include "kit/task.hpp"

namespace cloudapi::web {

using kit::Result;
using kit::Task;

using net::TlsContext;

// The listeners' server context (see net::make_server_tls_context) loaded
// from the PEM texts: every certificate of `cert_pem` forms the chain, first
// the server's own; `key_pem` must hold exactly one private key block (PKCS#8 "PRIVATE KEY", PKCS#1 "RSA PRIVATE
// KEY" or SEC1 "EC PRIVATE KEY"), else "private key format not supported".
// A chain without certificates, an unreadable key or a key that does not
// belong to the certificate fails as well. Errors are of kind Io.
Result<TlsContext> make_tls_context(std::string_view cert_pem, std::string_view key_pem);

// Reads both files on the blocking pool and builds the context.
Task<Result<TlsContext>> load_tls_context(std::filesystem::path cert_file,
                                          std::filesystem::path key_file);

}  // namespace cloudapi::web
