#include "kit/redact.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "kit/utf8.hpp"

namespace cloudapi::kit {

namespace {

// Parts of a name (compared lower-case with "_", "-" and other separators
// left out, so "access_key_id", "AccessKeyId" and "x-oss-access-key-id" are
// one name) that mark a secret.
constexpr std::array<std::string_view, 17> kSecretParts{
    "token",      "password",   "passwd",    "pwd",           "secret",    "authorization",
    "cookie",     "session",    "sessid",    "credential",    "signature", "apikey",
    "accesskey",  "privatekey", "verifier",  "securitytoken", "authkey"};
constexpr std::array<std::string_view, 2> kSecretNames{"key", "sign"};
// The object store's error elements that echo the signed request.
constexpr std::array<std::string_view, 2> kSecretElements{"StringToSign", "StringToSignBytes"};
// Names that hold no secret though they look so: error and status codes,
// which users report, and the kind of a token (compared as the parts are).
constexpr std::array<std::string_view, 10> kReadableNames{"errorcode",  "errcode",      "rescode", "statuscode",
                                                          "retcode",    "resultcode",   "httpcode", "responsecode",
                                                          "errno",      "tokentype"};

std::string squeezed_lower(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    for (char c : name) {
        if (c >= 'A' && c <= 'Z') {
            out += static_cast<char>(c - 'A' + 'a');
        } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
            out += c;
        }
    }
    return out;
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equal_ignoring_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

bool ends_with_ignoring_case(std::string_view text, std::string_view end) {
    return text.size() >= end.size() && equal_ignoring_case(text.substr(text.size() - end.size()), end);
}

// One-time codes: "code", "*_code" and camel-case "*Code" (a lone "Code",
// as in the object store's error replies, is the error code).
bool is_one_time_code_name(std::string_view name) {
    if (name == "code") return true;
    if (ends_with_ignoring_case(name, "_code") || ends_with_ignoring_case(name, "-code")) return true;
    if (name.size() > 4 && name.ends_with("Code")) {
        const char before = name[name.size() - 5];
        return (before >= 'a' && before <= 'z') || (before >= '0' && before <= '9');
    }
    return false;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool is_name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-' || c == '.' || c == '%' || c == '[' || c == ']';
}

// The end of the JSON string that starts at text[begin] == '"' (the index
// after its closing quote), or npos when it is not closed.
std::size_t json_string_end(std::string_view text, std::size_t begin) {
    for (std::size_t i = begin + 1; i < text.size(); ++i) {
        if (text[i] == '\\') {
            ++i;
        } else if (text[i] == '"') {
            return i + 1;
        }
    }
    return std::string_view::npos;
}

// Masks the values of JSON members with secret names.
std::string redact_json_members(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        if (text[i] != '"') {
            out += text[i++];
            continue;
        }
        std::size_t end = json_string_end(text, i);
        if (end == std::string_view::npos) {
            out.append(text.substr(i));
            break;
        }
        std::string_view key = text.substr(i + 1, end - i - 2);
        out.append(text.substr(i, end - i));
        i = end;
        std::size_t colon = i;
        while (colon < text.size() && is_space(text[colon])) ++colon;
        if (colon >= text.size() || text[colon] != ':' || !is_secret_name(key)) continue;
        std::size_t value = colon + 1;
        while (value < text.size() && is_space(text[value])) ++value;
        out.append(text.substr(i, value - i));
        if (value < text.size() && text[value] == '"') {
            std::size_t value_end = json_string_end(text, value);
            if (value_end == std::string_view::npos) value_end = text.size();
            out += '"';
            out += kRedacted;
            out += '"';
            i = value_end;
        } else if (value < text.size() && text[value] != '{' && text[value] != '[') {
            std::size_t value_end = value;
            while (value_end < text.size() && text[value_end] != ',' && text[value_end] != '}' &&
                   text[value_end] != ']' && !is_space(text[value_end])) {
                ++value_end;
            }
            out += kRedacted;
            i = value_end;
        } else {
            i = value;
        }
    }
    return out;
}

// Masks name=value pairs with secret names (query strings, path
// parameters, form bodies, and such pairs inside any other text).
std::string redact_pairs_in_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        bool at_name = is_name_char(text[i]) && (i == 0 || !is_name_char(text[i - 1]));
        if (!at_name) {
            out += text[i++];
            continue;
        }
        std::size_t name_end = i;
        while (name_end < text.size() && is_name_char(text[name_end])) ++name_end;
        out.append(text.substr(i, name_end - i));
        if (name_end < text.size() && text[name_end] == '=' && is_secret_name(text.substr(i, name_end - i))) {
            std::size_t value_end = name_end + 1;
            while (value_end < text.size() && text[value_end] != '&' && text[value_end] != ';' &&
                   text[value_end] != '?' &&
                   text[value_end] != '"' && text[value_end] != '\'' && text[value_end] != '#' &&
                   !is_space(text[value_end])) {
                ++value_end;
            }
            out += '=';
            out += kRedacted;
            i = value_end;
        } else {
            i = name_end;
        }
    }
    return out;
}

// Masks "Bearer <value>" and "Basic <value>".
std::string redact_schemes(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t word = 0;
        for (std::string_view scheme : {std::string_view("bearer "), std::string_view("basic ")}) {
            if (equal_ignoring_case(text.substr(i, scheme.size()), scheme) &&
                (i == 0 || !is_name_char(text[i - 1]))) {
                word = scheme.size();
            }
        }
        if (word == 0) {
            out += text[i++];
            continue;
        }
        out.append(text.substr(i, word));
        std::size_t end = i + word;
        while (end < text.size() && !is_space(text[end]) && text[end] != '"' && text[end] != '\'' &&
               text[end] != ',') {
            ++end;
        }
        out += kRedacted;
        i = end;
    }
    return out;
}

bool is_xml_name_char(char c) { return is_name_char(c) || c == ':'; }

bool is_secret_element(std::string_view name) {
    const std::size_t colon = name.rfind(':');
    const std::string_view local = colon == std::string_view::npos ? name : name.substr(colon + 1);
    for (std::string_view element : kSecretElements) {
        if (local == element) return true;
    }
    // XML replies name their error code "code" or "Code".
    if (equal_ignoring_case(local, "code")) return false;
    return is_secret_name(local);
}

// Masks the content of XML elements with secret names:
// <sessionKey>value</sessionKey> becomes <sessionKey><redacted></sessionKey>.
// An element cut off before its end tag is masked to the end of the text;
// elements inside a secret element are looked at each on its own.
std::string redact_xml_elements(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t open = text.find('<', i);
        if (open == std::string_view::npos) {
            out.append(text.substr(i));
            break;
        }
        std::size_t name_end = open + 1;
        while (name_end < text.size() && is_xml_name_char(text[name_end])) ++name_end;
        const std::string_view name = text.substr(open + 1, name_end - open - 1);
        const std::size_t close = text.find('>', name_end);
        // A start tag (not an end tag, a comment or a self-closed element).
        const bool element_start = !name.empty() && name[0] != '-' && name[0] != '.' &&
                                   close != std::string_view::npos &&
                                   text.substr(name_end, close - name_end).find('<') == std::string_view::npos &&
                                   text[close - 1] != '/';
        if (!element_start || !is_secret_element(name)) {
            out.append(text.substr(i, name_end - i));
            i = name_end;
            continue;
        }
        // Only the element's own text is masked: an element that holds
        // elements (a "userSession" record) keeps them, each looked at in turn.
        const std::size_t content = close + 1;
        std::size_t text_end = text.find('<', content);
        if (text.substr(content).starts_with("<![CDATA[")) text_end = text.find("</" + std::string(name), content);
        if (text_end == std::string_view::npos) text_end = text.size();
        out.append(text.substr(i, content - i));
        if (text_end > content) out += kRedacted;
        i = text_end;
    }
    return out;
}

// Masks the user information of URLs: scheme://user:password@host.
std::string redact_userinfo(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t marker = text.find("://", i);
        if (marker == std::string_view::npos) {
            out.append(text.substr(i));
            break;
        }
        std::size_t authority = marker + 3;
        out.append(text.substr(i, authority - i));
        std::size_t end = authority;
        while (end < text.size() && text[end] != '/' && text[end] != '?' && text[end] != '#' &&
               !is_space(text[end]) && text[end] != '"') {
            ++end;
        }
        std::string_view host_part = text.substr(authority, end - authority);
        std::size_t at = host_part.rfind('@');
        if (at != std::string_view::npos) {
            out += kRedacted;
            out.append(host_part.substr(at));
        } else {
            out.append(host_part);
        }
        i = end;
    }
    return out;
}

}  // namespace

bool is_secret_name(std::string_view name) {
    const std::string squeezed = squeezed_lower(name);
    for (std::string_view readable : kReadableNames) {
        if (squeezed == readable) return false;
    }
    for (std::string_view part : kSecretParts) {
        if (squeezed.find(part) != std::string::npos) return true;
    }
    for (std::string_view exact : kSecretNames) {
        if (equal_ignoring_case(name, exact)) return true;
    }
    return is_one_time_code_name(name);
}

std::string redact_text(std::string_view text) {
    return redact_schemes(redact_pairs_in_text(redact_json_members(redact_xml_elements(redact_userinfo(text)))));
}

std::string reply_excerpt(std::string_view body) {
    // Error texts reach API replies, whose strings must be UTF-8: a reply
    // in another encoding (or broken) would make them unsendable.
    return cut_text(utf8_lossy(redact_text(body)), kReplyExcerptLimit);
}

std::string scrub_values(std::string text, std::initializer_list<std::string_view> values) {
    for (std::string_view value : values) {
        if (value.empty()) continue;
        for (auto at = text.find(value); at != std::string::npos; at = text.find(value, at + kRedacted.size())) {
            text.replace(at, value.size(), kRedacted);
        }
    }
    return text;
}

std::string address_without_query(std::string_view url) {
    return redact_text(url.substr(0, std::min(url.find('?'), url.find('#'))));
}

std::string cut_text(std::string text, std::size_t limit) {
    if (text.size() <= limit) return text;
    std::size_t total = text.size();
    std::size_t keep = limit;
    // Step back over continuation bytes so that no character is split.
    while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80) --keep;
    text.resize(keep);
    text += fmt::format("... ({} bytes in all)", total);
    return text;
}

}  // namespace cloudapi::kit
