// The XML of WebDAV request bodies (propfind, propertyupdate, lockinfo),
// read with their namespaces, and the escaping of text written into
// answers.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cloudapi::net::webdav {

inline constexpr std::string_view kDavNamespace = "DAV:";

// A property's name: namespace URI (possibly empty) and local name.
struct PropName {
    std::string ns;
    std::string name;

    bool operator==(const PropName&) const = default;
};

struct PropfindRequest {
    enum class Kind { AllProp, PropName, Prop };
    Kind kind = Kind::AllProp;
    // The properties asked for by name (Prop), or named in "include"
    // beside allprop.
    std::vector<PropName> props;
};

// An empty body asks for all properties. Absent when the body is not
// well-formed XML with a DAV: propfind root holding one of allprop,
// propname or prop, when it uses an undeclared or empty namespace prefix, or
// when its elements nest more than 32 levels deep (so for every body below).
std::optional<PropfindRequest> parse_propfind(std::string_view body);

// The properties a propertyupdate sets or removes, in order. Absent when the
// body is malformed as above or its root is not a DAV: propertyupdate.
std::optional<std::vector<PropName>> parse_proppatch(std::string_view body);

struct LockRequest {
    bool shared = false;
    // The owner element written back as XML (an empty text when the
    // request named none).
    std::string owner_xml;
};

// Absent when the body is malformed or not a DAV: lockinfo with a
// lockscope (exclusive or shared) and a write locktype.
std::optional<LockRequest> parse_lockinfo(std::string_view body);

// Text with "&", "<", ">", and quotes written as entities.
std::string xml_escape(std::string_view text);

}  // namespace cloudapi::net::webdav
