/*
 * Builds the server side TLS context from a PEM certificate chain and a PEM private key.
 * load_tls_context reads both files on a blocking thread and hands their text to make_tls_context,
 * which picks the key block out of the key text, loads chain and key, checks that they belong
 * together and installs the ALPN choice. The first step that fails ends the work with an Io error
 * naming that step, or with the read error of the file.
 */
#include "web_server/tls_config.hpp"

#include <array>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <openssl/ssl.h>

#include "platform/read_file.hpp"
#include "util/runtime.hpp"

namespace cloudapi::web_server {

namespace ssl = boost::asio::ssl;

namespace {

// Labels are compared whole, so "ENCRYPTED PRIVATE KEY" matches none of them and such a block is
// not counted as a key.
constexpr std::array<std::string_view, 3> kKeyLabels = {"PRIVATE KEY", "RSA PRIVATE KEY",
                                                        "EC PRIVATE KEY"};

// The whole "-----BEGIN <label>-----" ... "-----END <label>-----" blocks of
// the text whose label is one of the private key labels.
std::vector<std::string_view> private_key_blocks(std::string_view pem) {
    // The views point into pem, so its text must outlive the result.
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
        std::string end_line = "-----END " + std::string(label) + "-----";
        std::size_t end = pem.find(end_line, label_end);
        // A block without its END line stops the scan; the key blocks found before it are still
        // returned.
        if (end == std::string_view::npos) {
            break;
        }
        std::size_t block_end = end + end_line.size();
        for (auto key_label : kKeyLabels) {
            if (label == key_label) {
                blocks.push_back(pem.substr(pos, block_end - pos));
            }
        }
        // Blocks with another label are stepped over too, so a certificate or "EC PARAMETERS"
        // block ahead of the key does no harm.
        pos = block_end;
    }
    return blocks;
}

CoreError tls_error(const boost::system::error_code& ec, std::string_view context) {
    return make_error(ErrorKind::Io, std::string(context) + ": " + ec.message());
}

// OpenSSL calls this during the handshake with the client's protocol list. Both lists hold a
// length byte before each name, hence 2 before "h2" and 8 before "http/1.1". The list is static
// because *out may point into it after the return.
int select_alpn(SSL*, const unsigned char** out, unsigned char* out_len, const unsigned char* in,
                unsigned int in_len, void*) {
    // Our preference decides: h2 whenever the client offers it.
    static constexpr unsigned char kOffered[] = {2, 'h', '2', 8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
    unsigned char* selected = nullptr;
    if (SSL_select_next_proto(&selected, out_len, kOffered, sizeof kOffered, in, in_len) !=
        OPENSSL_NPN_NEGOTIATED) {
        // With no protocol in common the handshake goes on without ALPN instead of failing.
        return SSL_TLSEXT_ERR_NOACK;
    }
    *out = selected;
    return SSL_TLSEXT_ERR_OK;
}

}  // namespace

Result<TlsContext> make_tls_context(std::string_view cert_pem, std::string_view key_pem) {
    auto keys = private_key_blocks(key_pem);
    // No key and several keys are refused alike, since there would be nothing, or no clear choice,
    // to load.
    if (keys.size() != 1) {
        return fail(make_error(ErrorKind::Io, "private key format not supported"));
    }
    auto context = std::make_shared<ssl::context>(ssl::context::tls_server);
    boost::system::error_code ec;
    // The tls_server method negotiates the version; these options rule out everything below TLS
    // 1.2.
    context->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                             ssl::context::no_sslv3 | ssl::context::no_tlsv1 |
                             ssl::context::no_tlsv1_1 | ssl::context::single_dh_use,
                         ec);
    if (ec) {
        return fail(tls_error(ec, "tls options"));
    }
    context->use_certificate_chain(boost::asio::buffer(cert_pem.data(), cert_pem.size()), ec);
    if (ec) {
        return fail(tls_error(ec, "certificate chain"));
    }
    // Only the key block found above is passed on, not the whole key text.
    context->use_private_key(boost::asio::buffer(keys.front().data(), keys.front().size()),
                             ssl::context::pem, ec);
    if (ec) {
        return fail(tls_error(ec, "private key"));
    }
    if (SSL_CTX_check_private_key(context->native_handle()) != 1) {
        return fail(make_error(ErrorKind::Io, "private key does not match the certificate"));
    }
    // Clients are not asked for a certificate.
    context->set_verify_mode(ssl::verify_none);
    SSL_CTX_set_alpn_select_cb(context->native_handle(), select_alpn, nullptr);
    return context;
}

Task<Result<TlsContext>> load_tls_context(std::filesystem::path cert_file,
                                          std::filesystem::path key_file) {
    auto files = co_await spawn_blocking(
        [cert_file, key_file]() -> Result<std::pair<std::string, std::string>> {
            // The certificate is read first, so when both files are unreadable its error is the
            // one reported.
            auto cert = platform::read_whole_file(cert_file);
            if (!cert) {
                return fail(cert.error());
            }
            auto key = platform::read_whole_file(key_file);
            if (!key) {
                return fail(key.error());
            }
            return std::pair{std::move(*cert), std::move(*key)};
        });
    if (!files) {
        co_return fail(files.error());
    }
    co_return make_tls_context(files->first, files->second);
}

}  // namespace cloudapi::web_server
