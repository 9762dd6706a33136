// Header fields of requests and responses: an ordered list whose names
// compare without regard to letter case. A name may occur several times
// (every Set-Cookie of a response is kept).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace cloudapi::http_client {

using HeaderField = std::pair<std::string, std::string>;

class HeaderMap {
public:
    HeaderMap() = default;
    HeaderMap(std::initializer_list<HeaderField> fields);

    // Replaces every field of that name with one field.
    void set(std::string name, std::string value);
    // Appends a field, keeping those of the same name.
    void add(std::string name, std::string value);
    void remove(std::string_view name);
    // Continues the value of the last field (a folded header line).
    void append_to_last(std::string_view text);

    // The first value of that name.
    std::optional<std::string_view> get(std::string_view name) const;
    std::vector<std::string_view> get_all(std::string_view name) const;
    bool contains(std::string_view name) const;

    const std::vector<HeaderField>& fields() const { return fields_; }
    bool empty() const { return fields_.empty(); }
    std::size_t size() const { return fields_.size(); }

    bool operator==(const HeaderMap&) const = default;

private:
    std::vector<HeaderField> fields_;
};

bool equal_ignoring_case(std::string_view a, std::string_view b);

// A field name is an HTTP token: letters, digits and !#$%&'*+-.^_`|~.
bool is_valid_header_name(std::string_view name);
// A field value holds no control character other than tab (so no CR, LF, NUL).
bool is_valid_header_value(std::string_view value);

}  // namespace cloudapi::http_client
