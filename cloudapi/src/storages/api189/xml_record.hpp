// 189 Cloud's XML replies read as records: the root element's name is not
// looked at, its child elements are the fields by exact name, elements of
// other names are skipped with their content, attributes are not read. A
// missing required field, a second element for a field that is not a list
// or a number that does not read fails the read; a time that does not read
// is the current time. Callers turn a failed read into InvalidXmlString
// carrying the whole body.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <pugixml.hpp>

#include "kit/core_error.hpp"
#include "http_client/redact.hpp"
#include "kit/filetime.hpp"

namespace cloudapi::storages::api189 {

using kit::ErrorKind;
using kit::FileTime;
using kit::Result;
using kit::fail;

class XmlRecord {
public:
    explicit XmlRecord(pugi::xml_node node) : node_(node) {}

    // The element's own text; an element that holds elements fails.
    Result<std::string> own_text() const;

    Result<std::string> text(std::string_view name) const;
    Result<std::optional<std::string>> optional_text(std::string_view name) const;
    // Decimal, with an optional leading "+".
    Result<std::uint64_t> unsigned_number(std::string_view name) const;
    // Decimal, with an optional leading "-" or "+".
    Result<std::int64_t> signed_number(std::string_view name) const;
    // "YYYY-MM-DD HH:MM:SS" in UTC+8; the current time when absent or unreadable.
    Result<FileTime> time(std::string_view name) const;
    Result<XmlRecord> record(std::string_view name) const;
    Result<std::optional<XmlRecord>> optional_record(std::string_view name) const;
    // Every element of the name, in document order.
    std::vector<XmlRecord> list(std::string_view name) const;

private:
    Result<std::optional<pugi::xml_node>> single(std::string_view name) const;

    pugi::xml_node node_;
};

// A parsed body; its root record lives as long as the document.
class XmlBody {
public:
    static Result<XmlBody> parse(std::string_view text);
    XmlRecord root() const { return XmlRecord(document_->document_element()); }

private:
    std::shared_ptr<pugi::xml_document> document_;
};

// Reads `text` with `reader`; any failure is InvalidXmlString with an
// excerpt of `text` (redacted: session replies carry the session's keys).
template <class Reader>
auto read_xml_record(const std::string& text, Reader&& reader)
    -> Result<typename std::invoke_result_t<Reader, const XmlRecord&>::value_type> {
    auto body = XmlBody::parse(text);
    if (!body) return fail(ErrorKind::InvalidXmlString, http_client::reply_excerpt(text));
    auto record = reader(body->root());
    if (!record) return fail(ErrorKind::InvalidXmlString, http_client::reply_excerpt(text));
    return std::move(*record);
}

}  // namespace cloudapi::storages::api189
