// A throwaway TLS identity for test servers: a P-256 key and a self-signed
// certificate for 127.0.0.1 and localhost, valid from an hour ago for a week.
#pragma once

#include <string>

namespace cloudapi::testing {

struct SelfSignedCertificate {
    std::string certificate_pem;
    std::string private_key_pem;
};

// Throws std::runtime_error when OpenSSL fails.
SelfSignedCertificate make_self_signed_certificate();

}  // namespace cloudapi::testing
