// HTTP header fields: names compare without regard to case, a name may occur
// more than once, and the order in which fields were added is kept (it is the
// order they go out on the wire).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cloudapi::net {

struct HeaderField {
    std::string name;
    std::string value;

    bool operator==(const HeaderField&) const = default;
};

// True when the two names are equal ignoring ASCII case.
bool header_name_equal(std::string_view a, std::string_view b);

// A field name is a non-empty token; a value holds no CR, LF or NUL. Fields
// that fail these are never sent (they could split a response).
bool is_valid_field_name(std::string_view name);
bool is_valid_field_value(std::string_view value);

class HeaderMap {
public:
    using const_iterator = std::vector<HeaderField>::const_iterator;

    // Appends a field, keeping any of the same name.
    void add(std::string name, std::string value);
    // Replaces every field of that name by one field (added at the end when
    // the name was absent, else at the place of the first one).
    void set(std::string name, std::string value);
    // Removes every field of that name; the number removed.
    std::size_t remove(std::string_view name);

    // The value of the first field of that name.
    std::optional<std::string_view> get(std::string_view name) const;
    // The values of every field of that name, in order.
    std::vector<std::string_view> get_all(std::string_view name) const;
    bool contains(std::string_view name) const;
    // True when a field of that name carries `token` in its comma-separated
    // list of values, ignoring case ("Connection: keep-alive, Upgrade").
    bool has_token(std::string_view name, std::string_view token) const;

    std::size_t size() const { return fields_.size(); }
    bool empty() const { return fields_.empty(); }
    const_iterator begin() const { return fields_.begin(); }
    const_iterator end() const { return fields_.end(); }

    bool operator==(const HeaderMap&) const = default;

private:
    std::vector<HeaderField> fields_;
};

}  // namespace cloudapi::net
