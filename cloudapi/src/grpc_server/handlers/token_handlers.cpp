/*
 * Exchanges the account's user name and password for an API token. get_token compares the request
 * with the credentials held by the account client, but leaves running that comparison to
 * check_password, which may answer Busy instead of a verdict on the credentials. A token is issued
 * only after both the Busy and the Invalid verdict have been ruled out.
 */
#include "grpc_server/handlers/token_handlers.hpp"

#include <array>
#include <chrono>
#include <cwctype>
#include <functional>
#include <locale.h>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "accounts/quilmar_client.hpp"
#include "grpc_server/access/token_check.hpp"
#include "grpc_server/timestamp.hpp"
#include "tavrin.pb.h"
#include "grpc_server/access/token_store.hpp"
#include "kit/clock.hpp"
#include "kit/utf8.hpp"
#include "kit/secret_compare.hpp"

namespace cloudapi::grpc_server::handlers {

using accounts::QuilmarClient;
using accounts::quilmar_client;
using access::TokenStore;
using access::TokenVerdict;
using access::check_password;
using access::token_store;
using kit::Task;
using kit::append_utf8;
using kit::clock;
using kit::secrets_equal;
using kit::utf8_lossy;

namespace {

using namespace std::chrono_literals;

// Wrong credentials are answered late, so that a client cannot try
// passwords quickly.
constexpr auto kWrongCredentialsDelay = 5s;

std::string ascii_lowered(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return out;
}

// The code point that starts at `text[at]` of well-formed UTF-8, and its length.
std::pair<char32_t, std::size_t> decode_utf8(std::string_view text, std::size_t at) {
    // The lead byte gives the length, and the mask 0x7F >> length strips its marker bits. For "é"
    // (C3 A9) the length is 2, C3 & 1F is 3, and (3 << 6) | 29 hex gives E9 hex, U+00E9. There is
    // no bounds check, hence the need for well-formed input.
    const auto lead = static_cast<unsigned char>(text[at]);
    const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    char32_t cp = length == 1 ? lead : lead & (0x7F >> length);
    for (std::size_t i = 1; i < length; ++i) {
        cp = (cp << 6) | (static_cast<unsigned char>(text[at + i]) & 0x3F);
    }
    return {cp, length};
}

// Lower-cases every character by the Unicode case tables of the C library.
std::string locale_lower(std::string_view text) {
    // Created on the first call and kept for the life of the process. If the C library lacks this
    // locale the handle is 0, and characters then pass through unchanged.
    static const locale_t utf8_locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    // Replacing malformed bytes first meets the precondition of decode_utf8.
    const std::string valid = utf8_lossy(text);
    std::string out;
    out.reserve(valid.size());
    for (std::size_t at = 0; at < valid.size();) {
        auto [cp, length] = decode_utf8(valid, at);
        if (utf8_locale != static_cast<locale_t>(0)) {
            cp = static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), utf8_locale));
        }
        append_utf8(out, cp);
        at += length;
    }
    return out;
}

Status status(StatusCode code, std::string message) { return Status{code, std::move(message), {}}; }

Task<CallResult> get_token(CallRequest call) {
    const auto& request = static_cast<const tavrin::GetTokenRequest&>(*call.message);
    QuilmarClient& client = quilmar_client();
    if (!client.is_logged_in()) {
        co_return std::unexpected(status(StatusCode::Internal, "Quilmar not login"));
    }
    const auto user_name = client.get_account_user_name();
    const auto password = client.get_account_password();
    // Missing stored credentials get the same status and text as wrong ones.
    if (!user_name || !password) {
        co_return std::unexpected(status(StatusCode::Unauthenticated, "Bad username or password"));
    }
    // Wrong credentials are paced per client and for all clients together,
    // so that passwords tried in parallel are tried no faster than in turn.
    std::function<bool()> matches = [&] {
        // Both comparisons are evaluated before they are combined; joining the calls directly with
        // && would skip the password whenever the name differs. The lambda captures locals by
        // reference, which holds because this coroutine awaits the check.
        const bool name_matches = locale_lower(*user_name) == ascii_lowered(request.user_name());
        const bool password_matches = secrets_equal(*password, request.password());
        return name_matches && password_matches;
    };
    const TokenVerdict verdict = co_await check_password(std::move(matches), call.peer);
    if (verdict == TokenVerdict::Busy) {
        co_return std::unexpected(
            status(StatusCode::Unavailable, "too many invalid auth tokens, please try again later"));
    }
    if (verdict == TokenVerdict::Invalid) {
        // The wait suspends only this call's coroutine.
        co_await clock().sleep(kWrongCredentialsDelay);
        co_return std::unexpected(status(StatusCode::Unauthenticated, "Bad username or password"));
    }
    const TokenStore::IssuedToken issued = token_store().issue_token();
    auto reply = std::make_unique<tavrin::GetTokenResult>();
    reply->set_success(true);
    reply->set_token(issued.token);
    *reply->mutable_expiration() = timestamp_from_filetime(issued.expiry);
    co_return CallReply{{}, std::move(reply)};
}

}  // namespace

void register_token_handlers(Service& service) { service.add_unary("GetToken", get_token); }

}  // namespace cloudapi::grpc_server::handlers
