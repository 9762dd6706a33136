/*
 * Builds a server TLS context from PEM texts, going from the certificate chain to the key and then
 * to a check that the two belong together. load_tls_context reads the files in a blocking job and
 * hands the texts to make_tls_context, which does the rest without suspending. The first step that
 * fails ends the work, and its error is returned in the Result instead of a half-filled context.
 */
#include "web/tls_config.hpp"

#include <array>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <openssl/ssl.h>

#include "platform/read_file.hpp"
#include "kit/runtime.hpp"

namespace cloudapi::web {

using kit::CoreError;
using kit::ErrorKind;
using kit::Result;
using kit::Task;
using kit::fail;
using kit::make_error;
using kit::spawn_blocking;

namespace {

// Labels are compared for equality, so "ENCRYPTED PRIVATE KEY" does not count as a key, and an "EC
// PARAMETERS" block ahead of an EC key is passed over without making the count two.
constexpr std::array<std::string_view, 3> kKeyLabels = {"PRIVATE KEY", "RSA PRIVATE KEY",
                                                        "EC PRIVATE KEY"};

// The whole "-----BEGIN <label>-----" ... "-----END <label>-----" blocks of
// the text whose label is one of the private key labels.
std::vector<std::string_view> private_key_blocks(std::string_view pem) {
    // The views point into `pem`, so that text must outlive the result.
    std::vector<std::string_view> blocks;
    constexpr std::string_view begin_mark = "-----BEGIN ";
    std::size_t pos = 0;
    while ((pos = pem.find(begin_mark, pos)) != std::string_view::npos) {
        std::size_t label_start = pos + begin_mark.size();
        std::size_t label_end = pem.find("-----", label_start);
        if (label_end == std::string_view::npos) {
            break;
        }
        std::string_view label = pem.substr(label_start, label_end - label_start);
        // The end line must repeat the label of its begin line; another block's end line does not
        // close this one.
        std::string end_line = "-----END " + std::string(label) + "-----";
        std::size_t end = pem.find(end_line, label_end);
        if (end == std::string_view::npos) {
            // An unterminated block ends the scan, but complete blocks found before it are still
            // returned.
            break;
        }
        std::size_t block_end = end + end_line.size();
        for (auto key_label : kKeyLabels) {
            if (label == key_label) {
                blocks.push_back(pem.substr(pos, block_end - pos));
            }
        }
        pos = block_end;
    }
    return blocks;
}

CoreError tls_error(const boost::system::error_code& ec, std::string_view context) {
    return make_error(ErrorKind::Io, std::string(context) + ": " + ec.message());
}

}  // namespace

Result<TlsContext> make_tls_context(std::string_view cert_pem, std::string_view key_pem) {
    auto keys = private_key_blocks(key_pem);
    // Checked before the context is made: with no key there is nothing to load, and with several
    // the choice would be arbitrary.
    if (keys.size() != 1) {
        return fail(make_error(ErrorKind::Io, "private key format not supported"));
    }
    TlsContext context = net::make_server_tls_context();
    boost::system::error_code ec;
    context->use_certificate_chain(boost::asio::buffer(cert_pem.data(), cert_pem.size()), ec);
    if (ec) {
        return fail(tls_error(ec, "certificate chain"));
    }
    // Only the extracted block is passed on, so other text in the key file does not reach the
    // parser.
    context->use_private_key(boost::asio::buffer(keys.front().data(), keys.front().size()),
                             boost::asio::ssl::context::pem, ec);
    if (ec) {
        return fail(tls_error(ec, "private key"));
    }
    // Needs both the certificate and the key in the context, so it comes last; a mismatched pair
    // is then reported at loading, not at a client's handshake.
    if (SSL_CTX_check_private_key(context->native_handle()) != 1) {
        return fail(make_error(ErrorKind::Io, "private key does not match the certificate"));
    }
    return context;
}

Task<Result<TlsContext>> load_tls_context(std::filesystem::path cert_file,
                                          std::filesystem::path key_file) {
    // A named job: g++ 12 destroys a capturing lambda written inside a
    // co_await expression twice.
    auto read_both = [cert_file, key_file]() -> Result<std::pair<std::string, std::string>> {
        auto cert = platform::read_whole_file(cert_file);
        if (!cert) {
            return fail(cert.error());
        }
        auto key = platform::read_whole_file(key_file);
        if (!key) {
            return fail(key.error());
        }
        return std::pair{std::move(*cert), std::move(*key)};
    };
    auto files = co_await spawn_blocking(std::move(read_both));
    if (!files) {
        co_return fail(files.error());
    }
    // The texts stay in this coroutine's frame during the call, which keeps the views passed here
    // valid.
    co_return make_tls_context(files->first, files->second);
}

}  // namespace cloudapi::web
