#include "net/webdav/dav_xml.hpp"

#include <sstream>

#include <pugixml.hpp>

namespace cloudapi::net::webdav {

namespace {

std::string_view prefix_of(std::string_view qualified) {
    const auto colon = qualified.find(':');
    return colon == std::string_view::npos ? std::string_view{} : qualified.substr(0, colon);
}

std::string_view local_of(std::string_view qualified) {
    const auto colon = qualified.find(':');
    return colon == std::string_view::npos ? qualified : qualified.substr(colon + 1);
}

// The namespace URI bound to a prefix at a node; absent when the prefix is
// not declared or is declared empty (which XML namespaces forbid).
std::optional<std::string> namespace_of(pugi::xml_node node, std::string_view prefix) {
    const std::string attribute = prefix.empty() ? "xmlns" : "xmlns:" + std::string(prefix);
    for (; node; node = node.parent()) {
        if (node.type() != pugi::node_element) continue;
        if (auto declared = node.attribute(attribute.c_str())) {
            std::string uri = declared.value();
            if (!prefix.empty() && uri.empty()) return std::nullopt;
            return uri;
        }
    }
    if (prefix.empty()) return std::string();
    return std::nullopt;
}

std::optional<PropName> name_of(pugi::xml_node node) {
    auto ns = namespace_of(node, prefix_of(node.name()));
    if (!ns) return std::nullopt;
    return PropName{std::move(*ns), std::string(local_of(node.name()))};
}

bool is_dav(pugi::xml_node node, std::string_view local) {
    auto name = name_of(node);
    return name && name->ns == kDavNamespace && name->name == local;
}

// Elements nested deeper than this are refused: no request body of the
// protocol needs more than a handful of levels, and the reading and copying
// below must stay bounded by the depth.
constexpr std::size_t kMaxElementDepth = 32;

// The next element after `node` in document order that lies inside `top`,
// with `depth` (the nesting below `top`) kept up to date; null at the end.
// Walks the tree without recursion.
pugi::xml_node next_element(pugi::xml_node node, pugi::xml_node top, std::size_t& depth) {
    if (pugi::xml_node child = node.first_child()) {
        ++depth;
        return child;
    }
    while (node && node != top) {
        if (pugi::xml_node sibling = node.next_sibling()) return sibling;
        node = node.parent();
        --depth;
    }
    return {};
}

// Every element below `top` must carry a namespace that resolves, and none
// may lie deeper than kMaxElementDepth. The depth is checked on the way
// down, so each namespace lookup walks at most that many ancestors.
bool elements_resolve(pugi::xml_node top) {
    std::size_t depth = 0;
    for (pugi::xml_node node = next_element(top, top, depth); node; node = next_element(node, top, depth)) {
        if (node.type() != pugi::node_element) continue;
        if (depth > kMaxElementDepth || !name_of(node)) return false;
    }
    return true;
}

std::optional<pugi::xml_node> root_of(pugi::xml_document& doc, std::string_view body,
                                      std::string_view local) {
    const auto parsed = doc.load_buffer(body.data(), body.size(), pugi::parse_default | pugi::parse_ws_pcdata_single,
                                        pugi::encoding_utf8);
    if (!parsed) return std::nullopt;
    pugi::xml_node root = doc.document_element();
    if (!root || !elements_resolve(doc) || !is_dav(root, local)) return std::nullopt;
    return root;
}

std::optional<std::vector<PropName>> children_names(pugi::xml_node prop) {
    std::vector<PropName> names;
    for (auto child : prop.children()) {
        if (child.type() != pugi::node_element) continue;
        auto name = name_of(child);
        if (!name) return std::nullopt;
        names.push_back(std::move(*name));
    }
    return names;
}

bool is_blank(std::string_view body) {
    return body.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

// The owner element written again on its own: every element in it gets the
// namespace its prefix had in the request, so it reads the same out of
// context.
std::string owner_xml(pugi::xml_node owner) {
    pugi::xml_document copy;
    pugi::xml_node root = copy.append_child("D:owner");
    root.append_attribute("xmlns:D") = "DAV:";
    for (auto child : owner.children()) {
        pugi::xml_node copied = root.append_copy(child);
        if (copied.type() != pugi::node_element) continue;
        const std::string_view prefix = prefix_of(child.name());
        const std::string attribute = prefix.empty() ? "xmlns" : "xmlns:" + std::string(prefix);
        if (!copied.attribute(attribute.c_str())) {
            if (auto ns = namespace_of(child, prefix)) copied.append_attribute(attribute.c_str()) = ns->c_str();
        }
    }
    std::ostringstream out;
    root.print(out, "", pugi::format_raw | pugi::format_no_declaration);
    return out.str();
}

}  // namespace

std::optional<PropfindRequest> parse_propfind(std::string_view body) {
    if (is_blank(body)) return PropfindRequest{};
    pugi::xml_document doc;
    auto root = root_of(doc, body, "propfind");
    if (!root) return std::nullopt;
    std::optional<PropfindRequest> request;
    for (auto child : root->children()) {
        if (child.type() != pugi::node_element) continue;
        if (is_dav(child, "allprop")) {
            if (!request) request = PropfindRequest{PropfindRequest::Kind::AllProp, {}};
        } else if (is_dav(child, "propname")) {
            request = PropfindRequest{PropfindRequest::Kind::PropName, {}};
        } else if (is_dav(child, "prop")) {
            auto names = children_names(child);
            if (!names) return std::nullopt;
            request = PropfindRequest{PropfindRequest::Kind::Prop, std::move(*names)};
        }
    }
    return request;
}

std::optional<std::vector<PropName>> parse_proppatch(std::string_view body) {
    pugi::xml_document doc;
    auto root = root_of(doc, body, "propertyupdate");
    if (!root) return std::nullopt;
    std::vector<PropName> names;
    for (auto change : root->children()) {
        if (change.type() != pugi::node_element) continue;
        if (!is_dav(change, "set") && !is_dav(change, "remove")) continue;
        for (auto prop : change.children()) {
            if (prop.type() != pugi::node_element || !is_dav(prop, "prop")) continue;
            auto inner = children_names(prop);
            if (!inner) return std::nullopt;
            names.insert(names.end(), inner->begin(), inner->end());
        }
    }
    return names;
}

std::optional<LockRequest> parse_lockinfo(std::string_view body) {
    pugi::xml_document doc;
    auto root = root_of(doc, body, "lockinfo");
    if (!root) return std::nullopt;
    LockRequest request;
    bool scope = false;
    bool write = false;
    for (auto child : root->children()) {
        if (child.type() != pugi::node_element) continue;
        if (is_dav(child, "lockscope")) {
            for (auto kind : child.children()) {
                if (is_dav(kind, "exclusive")) {
                    scope = true;
                } else if (is_dav(kind, "shared")) {
                    scope = true;
                    request.shared = true;
                }
            }
        } else if (is_dav(child, "locktype")) {
            for (auto kind : child.children()) {
                if (is_dav(kind, "write")) write = true;
            }
        } else if (is_dav(child, "owner")) {
            request.owner_xml = owner_xml(child);
        }
    }
    if (!scope || !write) return std::nullopt;
    return request;
}

std::string xml_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&apos;"; break;
            default: out.push_back(c);
        }
    }
    return out;
}

}  // namespace cloudapi::net::webdav
