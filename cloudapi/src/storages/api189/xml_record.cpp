/*
 * Reads the fields of a parsed XML element by exact child name and turns them into text, numbers,
 * times, nested records or lists. The single-value getters find their element through single(),
 * which scans the direct children to the end so that a duplicate is noticed; text and numbers then
 * pass through own_text(), and a lower step's error goes up unchanged. An XmlRecord is just a
 * handle into the pugixml tree, so an XmlBody, which shares ownership of that tree, has to stay
 * alive while records are in use.
 */
#include "storages/api189/xml_record.hpp"

#include <charconv>

#include "storages/apilocalfile/utc8_datetime.hpp"

namespace cloudapi::storages::api189 {

using kit::CoreError;
using kit::ErrorKind;
using kit::FileTime;
using kit::Result;
using kit::fail;
using kit::filetime_from_system_clock;
using apilocalfile::parse_utc8_datetime;

namespace {

CoreError read_error(std::string text) { return CoreError(ErrorKind::InvalidXmlString, std::move(text)); }

template <class T>
std::optional<T> decimal(std::string_view text) {
    // from_chars reads a leading "-" for a signed T itself, never a "+".
    if (text.starts_with('+')) {
        text.remove_prefix(1);
        // With the plus gone, from_chars would read "+-5" as -5 for a signed T, so a second sign
        // is refused here.
        if (text.starts_with('-')) return std::nullopt;
    }
    T value{};
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
    // Overflow comes back in ec, and end must reach the last character: "12x" stops at the x and
    // "5 " at the space, so both give nullopt rather than 12 and 5.
    if (text.empty() || ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace

Result<std::string> XmlRecord::own_text() const {
    std::string out;
    for (auto child = node_.first_child(); child; child = child.next_sibling()) {
        switch (child.type()) {
            case pugi::node_pcdata:
            // Plain text and CDATA sections are separate siblings, so a value split among them is
            // joined in document order.
            case pugi::node_cdata: out += child.value(); break;
            case pugi::node_element: return fail(read_error(std::string("element ") + child.name() + " where text was expected"));
            default: break;
        }
    }
    return out;
}

Result<std::optional<pugi::xml_node>> XmlRecord::single(std::string_view name) const {
    std::optional<pugi::xml_node> found;
    for (auto child = node_.first_child(); child; child = child.next_sibling()) {
        if (child.type() != pugi::node_element || name != child.name()) continue;
        if (found) return fail(read_error("duplicate field " + std::string(name)));
        found = child;
    }
    return found;
}

Result<std::optional<std::string>> XmlRecord::optional_text(std::string_view name) const {
    auto node = single(name);
    if (!node) return fail(std::move(node.error()));
    // An absent field is a success with an empty optional, while a present but empty element gives
    // an empty string; text() turns just the first into an error.
    if (!*node) return std::optional<std::string>();
    auto text = XmlRecord(**node).own_text();
    if (!text) return fail(std::move(text.error()));
    return std::optional<std::string>(std::move(*text));
}

Result<std::string> XmlRecord::text(std::string_view name) const {
    auto value = optional_text(name);
    if (!value) return fail(std::move(value.error()));
    if (!*value) return fail(read_error("missing field " + std::string(name)));
    return std::move(**value);
}

Result<std::uint64_t> XmlRecord::unsigned_number(std::string_view name) const {
    auto value = text(name);
    if (!value) return fail(std::move(value.error()));
    auto number = decimal<std::uint64_t>(*value);
    if (!number) return fail(read_error("invalid number in " + std::string(name)));
    return *number;
}

Result<std::int64_t> XmlRecord::signed_number(std::string_view name) const {
    auto value = text(name);
    if (!value) return fail(std::move(value.error()));
    auto number = decimal<std::int64_t>(*value);
    if (!number) return fail(read_error("invalid number in " + std::string(name)));
    return *number;
}

Result<FileTime> XmlRecord::time(std::string_view name) const {
    auto node = single(name);
    if (!node) return fail(std::move(node.error()));
    std::string value;
    // A missing field and one that holds elements both leave the text empty here, so neither
    // fails; a duplicate has already failed above.
    if (*node) value = XmlRecord(**node).own_text().value_or("");
    return filetime_from_system_clock(parse_utc8_datetime(value));
}

Result<std::optional<XmlRecord>> XmlRecord::optional_record(std::string_view name) const {
    auto node = single(name);
    if (!node) return fail(std::move(node.error()));
    if (!*node) return std::optional<XmlRecord>();
    return std::optional<XmlRecord>(XmlRecord(**node));
}

Result<XmlRecord> XmlRecord::record(std::string_view name) const {
    auto value = optional_record(name);
    if (!value) return fail(std::move(value.error()));
    if (!*value) return fail(read_error("missing field " + std::string(name)));
    return **value;
}

std::vector<XmlRecord> XmlRecord::list(std::string_view name) const {
    std::vector<XmlRecord> out;
    for (auto child = node_.first_child(); child; child = child.next_sibling()) {
        if (child.type() == pugi::node_element && name == child.name()) out.emplace_back(child);
    }
    return out;
}

Result<XmlBody> XmlBody::parse(std::string_view text) {
    auto document = std::make_shared<pugi::xml_document>();
    // load_buffer copies the bytes into the document, so `text` may go away once this returns.
    const auto parsed = document->load_buffer(text.data(), text.size(), pugi::parse_default, pugi::encoding_utf8);
    if (!parsed || !document->document_element()) {
        return fail(read_error(std::string("not an XML document: ") + parsed.description()));
    }
    XmlBody body;
    body.document_ = std::move(document);
    return body;
}

}  // namespace cloudapi::storages::api189
