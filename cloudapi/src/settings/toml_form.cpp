#include "settings/toml_form.hpp"

#include <exception>
#include <sstream>
#include <utility>

#include <fmt/format.h>

#include "kit/env_tunables.hpp"
#include "kit/nesting_depth.hpp"
#include "kit/text_forms.hpp"
#include "kit/utf8.hpp"

namespace cloudapi::settings {

using kit::CoreError;
using kit::ErrorKind;
using kit::FacilityError;
using kit::Result;
using kit::VoidResult;
using kit::debug_quoted;
using kit::fail;
using kit::is_valid_utf8;
using kit::kMaxNesting;
using kit::toml_nesting_beyond;

namespace {

CoreError deserialize_failure(std::string text) {
    return CoreError(ErrorKind::TomlDeserialze, FacilityError{0, std::move(text)});
}

// The located display form: header, the offending line with a marker under
// the faulty part, then the message.
std::string located_message(const toml::source_location& where, std::string_view message) {
    std::string out = fmt::format("TOML parse error at line {}, column {}\n", where.line(),
                                  where.column());
    if (!where.line_str().empty()) {
        const std::string number = std::to_string(where.line());
        const std::string gutter(number.size(), ' ');
        const std::size_t marks = where.region() == 0 ? 1 : where.region();
        out += fmt::format("{} |\n{} | {}\n{} | {}{}\n", gutter, number, where.line_str(), gutter,
                           std::string(where.column() - 1, ' '), std::string(marks, '^'));
    }
    out += message;
    return out;
}

// The source text of a value, as written in the file (an out-of-range
// integer is kept by the parser only in a clamped form).
std::string source_text(const toml::value& value) {
    const auto where = value.location();
    const std::string& line = where.line_str();
    if (where.column() >= 1 && where.column() - 1 + where.region() <= line.size() &&
        where.region() > 0) {
        return line.substr(where.column() - 1, where.region());
    }
    return toml::format(value);
}

// How a found value is named in a message.
std::string describe(const toml::value& value) {
    switch (value.type()) {
        case toml::value_t::string:
            return "string " + debug_quoted(value.as_string().str);
        case toml::value_t::integer:
            return fmt::format("integer `{}`", source_text(value));
        case toml::value_t::floating:
            return fmt::format("floating point `{}`", source_text(value));
        case toml::value_t::boolean:
            return fmt::format("boolean `{}`", value.as_boolean() ? "true" : "false");
        case toml::value_t::table:
            return "map";
        case toml::value_t::array:
            return "sequence";
        default:
            return fmt::format("datetime `{}`", source_text(value));
    }
}

// toml11 prefixes its messages with "[error] toml::<function>: " and follows
// them with its own location block; only the message itself is kept.
std::string syntax_message(const char* what) {
    std::string_view text(what);
    text = text.substr(0, text.find('\n'));
    if (text.starts_with("[error] ")) {
        text.remove_prefix(8);
    }
    if (text.starts_with("toml::")) {
        if (auto colon = text.find(": "); colon != std::string_view::npos) {
            text.remove_prefix(colon + 2);
        }
    }
    return std::string(text);
}

// Names the first line that is not valid UTF-8.
std::string invalid_utf8_message(std::string_view text) {
    std::size_t line = 1;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        if (!is_valid_utf8(text.substr(0, end))) break;
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
        ++line;
    }
    return fmt::format("TOML parse error at line {}\ninvalid UTF-8 sequence", line);
}

}  // namespace

Result<toml::value> parse_toml_document(std::string_view text) {
    // A TOML document is UTF-8 as a whole. Checked here first because
    // toml11 3.7 reads past its buffer when it reports bad UTF-8 inside a
    // string.
    if (!is_valid_utf8(text)) {
        return fail(deserialize_failure(invalid_utf8_message(text)));
    }
    // toml11 recurses once per level (and so do copies of what it builds):
    // a text nested deeper than any setting needs is refused before it
    // reaches the parser. The line itself is not shown: it may be huge.
    if (const auto beyond = toml_nesting_beyond(text)) {
        return fail(deserialize_failure(fmt::format("TOML parse error at line {}, column {}\nnesting deeper than {} levels",
                                                    beyond->line, beyond->column, kMaxNesting)));
    }
    try {
        std::istringstream in{std::string(text)};
        return toml::parse(in, "input");
    } catch (const toml::exception& e) {
        return fail(deserialize_failure(located_message(e.location(), syntax_message(e.what()))));
    } catch (const std::exception& e) {
        return fail(deserialize_failure(syntax_message(e.what())));
    }
}

CoreError toml_missing_field(const toml::value& at, std::string_view key) {
    return deserialize_failure(located_message(at.location(), fmt::format("missing field `{}`", key)));
}

CoreError toml_invalid_type(const toml::value& found, std::string_view expected) {
    return deserialize_failure(located_message(
        found.location(), fmt::format("invalid type: {}, expected {}", describe(found), expected)));
}

CoreError toml_invalid_value(const toml::value& found, std::string_view expected) {
    return deserialize_failure(located_message(
        found.location(), fmt::format("invalid value: {}, expected {}", describe(found), expected)));
}

CoreError toml_invalid_length(const toml::value& found, std::size_t length,
                              std::string_view expected) {
    return deserialize_failure(located_message(
        found.location(), fmt::format("invalid length {}, expected {}", length, expected)));
}

const toml::value* toml_member(const toml::value& table, std::string_view key) {
    const auto& members = table.as_table();
    auto it = members.find(std::string(key));
    return it == members.end() ? nullptr : &it->second;
}

VoidResult toml_expect_table(const toml::value& value, std::string_view expected) {
    if (!value.is_table()) {
        return fail(toml_invalid_type(value, expected));
    }
    return {};
}

Result<std::string> toml_read_string(const toml::value& value) {
    if (!value.is_string()) {
        return fail(toml_invalid_type(value, "a string"));
    }
    return value.as_string().str;
}

Result<bool> toml_read_bool(const toml::value& value) {
    if (!value.is_boolean()) {
        return fail(toml_invalid_type(value, "a boolean"));
    }
    return value.as_boolean();
}

Result<std::int64_t> toml_read_integer_in(const toml::value& value, std::int64_t min,
                                          std::int64_t max, std::string_view type_name) {
    if (!value.is_integer()) {
        return fail(toml_invalid_type(value, type_name));
    }
    // The parser clamps integers beyond 64 bits to the 64-bit limits, which
    // lie outside every range checked here.
    const std::int64_t n = value.as_integer();
    if (n < min || n > max) {
        return fail(toml_invalid_value(value, type_name));
    }
    return n;
}

Result<std::string> toml_quoted(std::string_view text) {
    if (!is_valid_utf8(text)) {
        return fail(CoreError(ErrorKind::TomlSerialze,
                              FacilityError{0, "text is not valid UTF-8: " + debug_quoted(text)}));
    }
    std::string out = "\"";
    for (const char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default:
                if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
                    out += fmt::format("\\u{:04X}", static_cast<unsigned char>(c));
                } else {
                    out += c;
                }
        }
    }
    out += '"';
    return out;
}

}  // namespace cloudapi::settings
