// Names between WebDAV clients and the tree. The tree holds every name in
// its Windows-compatible form: the characters \ : * ? " < > | of a new name
// become their full-width forms (U+FF3C, U+FF1A, ...). A client that PUTs
// "a?b" must find "a?b" afterwards, so the share shows those full-width
// forms as the plain characters and maps the plain ones in request paths
// back: every tree name keeps one name on the share, and back.
#pragma once

#include <string>
#include <string_view>

namespace cloudapi::web::dav_share {

// A request path ("/"-separated) with the reserved characters of each name
// in their full-width forms.
std::string tree_form(std::string_view client_path);

// A tree name with those full-width forms as the plain characters.
std::string client_form(std::string_view tree_name);

}  // namespace cloudapi::web::dav_share
