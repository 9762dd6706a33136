/*
 * Encodes form fields byte by byte and can install the result as a request's body.
 */
#include "http_client/request.hpp"

namespace cloudapi::http_client {

namespace {

void append_form_encoded(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (char c : text) {
        // Unsigned, so that the shift below gives an index from 0 to 15 for bytes above 0x7f: 0xC3
        // becomes "%C3".
        unsigned char u = static_cast<unsigned char>(c);
        if ((u >= '0' && u <= '9') || (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || u == '*' ||
            u == '-' || u == '.' || u == '_') {
            out += c;
        } else if (u == ' ') {
            out += '+';
        } else {
            out += '%';
            out += kHex[u >> 4];
            out += kHex[u & 0x0f];
        }
    }
}

}  // namespace

std::string encode_form(const FormFields& fields) {
    std::string out;
    for (const auto& [name, value] : fields) {
        // Every field writes at least "=", so the text is empty only before the first one. The
        // pair "a b", "1&2" becomes "a+b=1%262".
        if (!out.empty()) out += '&';
        append_form_encoded(out, name);
        out += '=';
        append_form_encoded(out, value);
    }
    return out;
}

void set_form_body(Request& request, const FormFields& fields) {
    request.body = encode_form(fields);
    // Replaces any Content-Type the request already had.
    request.headers.set("Content-Type", "application/x-www-form-urlencoded");
}

}  // namespace cloudapi::http_client
