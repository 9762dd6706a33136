/*
 * Turns reply bytes into valid UTF-8. decode_body_text() takes the charset from the Content-Type,
 * runs other charsets through iconv, and passes the result through repair_utf8() in either case.
 * There valid_sequence() first finds how far the text is valid and then steers the repair of the
 * rest.
 */
#include "http_client/text_decode.hpp"

#include <cerrno>

#include <iconv.h>

namespace cloudapi::http_client {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

char lower_char(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowered(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = lower_char(c);
    return out;
}

std::string_view trimmed_text(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// Length of the valid UTF-8 sequence at the start of `s`, or 0 with
// `consumed` set to the bytes of its longest valid beginning (at least 1).
std::size_t valid_sequence(std::string_view s, std::size_t& consumed) {
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    // Needs a non-empty s, as the first byte is read unchecked.
    unsigned char lead = byte(0);
    consumed = 1;
    if (lead < 0x80) return 1;
    std::size_t length;
    unsigned char low = 0x80, high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        // The second byte has tighter bounds after four leads: E0 and F0 would otherwise allow
        // overlong forms, ED surrogates, and F4 code points above U+10FFFF.
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    for (std::size_t i = 1; i < length; ++i) {
        if (i >= s.size()) return 0;
        unsigned char c = byte(i);
        if (c < (i == 1 ? low : 0x80) || c > (i == 1 ? high : 0xBF)) return 0;
        // Grows with each good byte, so E2 82 41 returns 0 with consumed at 2: one replacement
        // covers both bytes and 41 is read afresh. On success it equals the length, so a caller
        // can advance by it either way.
        consumed = i + 1;
    }
    return length;
}

// Expects a lower-cased label, as content_type_charset() gives.
bool is_utf8_label(std::string_view charset) {
    return charset == "utf-8" || charset == "utf8" || charset == "unicode-1-1-utf-8";
}

std::string convert(const std::string& body, const std::string& charset, bool& known) {
    iconv_t cd = iconv_open("UTF-8", charset.c_str());
    known = cd != reinterpret_cast<iconv_t>(-1);
    if (!known) return {};
    std::string out;
    char buffer[4096];
    char* in = const_cast<char*>(body.data());
    std::size_t in_left = body.size();
    while (in_left > 0) {
        char* out_ptr = buffer;
        std::size_t out_left = sizeof buffer;
        std::size_t rc = iconv(cd, &in, &in_left, &out_ptr, &out_left);
        // Saved before the append, whose allocation may change errno.
        int error = errno;
        out.append(buffer, static_cast<std::size_t>(out_ptr - buffer));
        // E2BIG only means the 4096-byte buffer is full; in and in_left already stand at the
        // unread input, so the next turn goes on from there.
        if (rc != static_cast<std::size_t>(-1) || error == E2BIG) continue;
        out += kReplacement;
        if (error != EILSEQ) break;  // a sequence cut off at the end
        // An invalid sequence costs one input byte, and decoding is tried again from the next.
        ++in;
        --in_left;
    }
    iconv_close(cd);
    return out;
}

}  // namespace

std::optional<std::string> content_type_charset(std::string_view content_type) {
    std::size_t pos = content_type.find(';');
    while (pos != std::string_view::npos) {
        std::string_view rest = content_type.substr(pos + 1);
        std::size_t next = rest.find(';');
        std::string_view param = trimmed_text(rest.substr(0, next));
        std::size_t eq = param.find('=');
        if (eq != std::string_view::npos && lowered(trimmed_text(param.substr(0, eq))) == "charset") {
            std::string_view value = trimmed_text(param.substr(eq + 1));
            // The length check keeps a lone quote from matching as both ends, where size() - 2
            // would wrap.
            if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
                value = value.substr(1, value.size() - 2);
            }
            return lowered(value);
        }
        // next counts from pos + 1. In "a/b;x=1;charset=gbk" pos is 3 and next is 3, so the search
        // moves to the semicolon at 7.
        pos = next == std::string_view::npos ? next : pos + 1 + next;
    }
    return std::nullopt;
}

std::string repair_utf8(std::string text) {
    std::string_view view(text);
    std::size_t i = 0;
    std::size_t consumed = 0;
    while (i < view.size() && valid_sequence(view.substr(i), consumed) != 0) i += consumed;
    // Text that is valid throughout is returned without building a second string.
    if (i == view.size()) return text;
    std::string out(view.substr(0, i));
    while (i < view.size()) {
        std::size_t length = valid_sequence(view.substr(i), consumed);
        if (length == 0) {
            out += kReplacement;
        } else {
            out.append(view.substr(i, length));
        }
        i += consumed;
    }
    return out;
}

std::string decode_body_text(std::string body, std::optional<std::string_view> content_type) {
    std::optional<std::string> charset = content_type ? content_type_charset(*content_type) : std::nullopt;
    if (charset && !is_utf8_label(*charset)) {
        bool known = false;
        std::string converted = convert(body, *charset, known);
        // glibc copies some sequences through unchecked (out-of-range 4-byte
        // ones under labels it takes for UTF-8 aliases), so what it gives is
        // repaired like any other text.
        if (known) return repair_utf8(std::move(converted));
    }
    // convert() only reads body, so it is still whole here when the charset proves unknown.
    return repair_utf8(std::move(body));
}

}  // namespace cloudapi::http_client
