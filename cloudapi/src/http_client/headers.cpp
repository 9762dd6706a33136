/*
 * Stores header fields in a plain vector and finds them by scanning it from the front, folding
 * only ASCII letters when names are compared. Setting a field removes its namesakes and appends,
 * so a replaced field moves to the end. The two validity checks stand apart: adding or setting a
 * field does not call them.
 */
#include "http_client/headers.hpp"

#include <algorithm>
#include <cstring>

namespace cloudapi::http_client {

namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool equal_ignoring_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

HeaderMap::HeaderMap(std::initializer_list<HeaderField> fields) : fields_(fields) {}

void HeaderMap::set(std::string name, std::string value) {
    // Must run before the name is moved from on the next line.
    remove(name);
    fields_.emplace_back(std::move(name), std::move(value));
}

void HeaderMap::add(std::string name, std::string value) {
    fields_.emplace_back(std::move(name), std::move(value));
}

void HeaderMap::remove(std::string_view name) {
    std::erase_if(fields_, [&](const HeaderField& f) { return equal_ignoring_case(f.first, name); });
}

// Text that arrives before any field is dropped. Otherwise one space joins the pieces: "a"
// continued by "b" becomes "a b".
void HeaderMap::append_to_last(std::string_view text) {
    if (fields_.empty()) return;
    fields_.back().second += ' ';
    fields_.back().second += text;
}

// The view points into the stored field, so a later change to the map can leave it dangling.
std::optional<std::string_view> HeaderMap::get(std::string_view name) const {
    for (const auto& [n, v] : fields_) {
        if (equal_ignoring_case(n, name)) return std::string_view(v);
    }
    return std::nullopt;
}

std::vector<std::string_view> HeaderMap::get_all(std::string_view name) const {
    std::vector<std::string_view> out;
    for (const auto& [n, v] : fields_) {
        if (equal_ignoring_case(n, name)) out.emplace_back(v);
    }
    return out;
}

bool HeaderMap::contains(std::string_view name) const { return get(name).has_value(); }

bool is_valid_header_name(std::string_view name) {
    if (name.empty()) return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        // strchr also matches the terminating NUL of its list, hence the separate test for 0.
        unsigned char u = static_cast<unsigned char>(c);
        return (u >= '0' && u <= '9') || (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') ||
               (u != 0 && std::strchr("!#$%&'*+-.^_`|~", u) != nullptr);
    });
}

bool is_valid_header_value(std::string_view value) {
    return std::none_of(value.begin(), value.end(), [](char c) {
        unsigned char u = static_cast<unsigned char>(c);
        // The unsigned form keeps bytes from 0x80 up out of the "below 0x20" test, so UTF-8 text
        // passes.
        return (u < 0x20 && u != '\t') || u == 0x7f;
    });
}

}  // namespace cloudapi::http_client
