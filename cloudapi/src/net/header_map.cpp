/*
 * Keeps header fields in a plain vector and finds them by a linear scan that ignores ASCII case,
 * so order and repeated names survive. Lookups hand out views into the stored strings: they hold
 * only until the map is changed or destroyed.
 */
#include "net/header_map.hpp"

#include <algorithm>
#include <utility>

namespace cloudapi::net {

namespace {

// Works on ASCII letters alone, so the result does not depend on the locale.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

}  // namespace

bool header_name_equal(std::string_view a, std::string_view b) {
    // The sizes must be compared first: this form of std::equal takes it on trust that b is as
    // long as a.
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

bool is_valid_field_name(std::string_view name) {
    if (name.empty()) return false;
    for (char c : name) {
        bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (!alnum && std::string_view("!#$%&'*+-.^_`|~").find(c) == std::string_view::npos) return false;
    }
    return true;
}

bool is_valid_field_value(std::string_view value) {
    // The length 3 is given because the literal holds a NUL: without it the view would end there
    // and NUL would not be looked for.
    return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

void HeaderMap::add(std::string name, std::string value) {
    fields_.push_back(HeaderField{std::move(name), std::move(value)});
}

void HeaderMap::set(std::string name, std::string value) {
    auto first = std::find_if(fields_.begin(), fields_.end(),
                              [&](const HeaderField& f) { return header_name_equal(f.name, name); });
    if (first == fields_.end()) {
        add(std::move(name), std::move(value));
        return;
    }
    first->value = std::move(value);
    first->name = std::move(name);
    // The parameter name has been moved from by now, so the comparison uses first->name. The scan
    // starts after first, which therefore stays in place: setting "b" in a, B, c, b leaves a, b,
    // c.
    auto rest = std::remove_if(std::next(first), fields_.end(), [&](const HeaderField& f) {
        return header_name_equal(f.name, first->name);
    });
    fields_.erase(rest, fields_.end());
}

std::size_t HeaderMap::remove(std::string_view name) {
    return std::erase_if(fields_, [&](const HeaderField& f) { return header_name_equal(f.name, name); });
}

std::optional<std::string_view> HeaderMap::get(std::string_view name) const {
    for (const auto& field : fields_)
        if (header_name_equal(field.name, name)) return std::string_view(field.value);
    return std::nullopt;
}

std::vector<std::string_view> HeaderMap::get_all(std::string_view name) const {
    std::vector<std::string_view> values;
    for (const auto& field : fields_)
        if (header_name_equal(field.name, name)) values.emplace_back(field.value);
    return values;
}

bool HeaderMap::contains(std::string_view name) const { return get(name).has_value(); }

bool HeaderMap::has_token(std::string_view name, std::string_view token) const {
    for (const auto& field : fields_) {
        if (!header_name_equal(field.name, name)) continue;
        std::string_view rest = field.value;
        while (!rest.empty()) {
            auto comma = rest.find(',');
            // In "keep-alive, Upgrade" the comma is at 10: the first piece is "keep-alive", and
            // the next, " Upgrade", loses its blank in trim. Without a comma, substr takes all
            // that is left.
            if (header_name_equal(trim(rest.substr(0, comma)), token)) return true;
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
    }
    return false;
}

}  // namespace cloudapi::net
