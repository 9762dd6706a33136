// Entry ids of a WebDAV account: the item's path on the server relative to
// the account's address, percent-encoded as the server reported it or as
// child_id built it, starting with "/". The root folder's id is "/".
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace cloudapi::storages::webdav {

// Every byte of the name except ASCII letters, digits and "-._~" as "%XX"
// with upper-case hex.
std::string percent_encode_name(std::string_view name);

// The id of `name` inside the folder `folder_id`: the encoded name appended
// with one "/" (none when the folder id already ends in "/" or "\"), every
// "\" turned into "/". "/" + "new folder" gives "/new%20folder".
std::string child_id(std::string_view folder_id, std::string_view name);

// The id without its last component (trailing "/" ignored): "/Docs/sub/"
// gives "/Docs", "/Docs" gives "/". None for the root.
std::optional<std::string> parent_id(std::string_view id);

// The id of a new local file before its upload: the parent's components and
// the name, unencoded, each after one "/" ("\" also separates).
std::string unencoded_child_id(std::string_view folder_id, std::string_view name);

// The name of the item an id denotes: its last component ("/" and "\"
// separate, trailing ones ignored), percent-decoded ("%" with two hex
// digits is one byte; any other "%" and every "+" stay). None when the
// result is not valid UTF-8 or not exactly one safe path component (empty,
// ".", "..", or holding "/", "\" or NUL after decoding).
std::optional<std::string> name_of_id(std::string_view id);

// Percent-decoded text as name_of_id decodes; may be any bytes.
std::string percent_decode(std::string_view text);

// The id of the item behind an href of a listing: its path (an absolute
// URL's path is taken) with the account's root removed once from its front,
// compared component by component after percent-decoding; "/" when nothing
// is left. None for an href outside the root or that is no absolute path:
// such an item is not part of the account.
std::optional<std::string> id_from_href(std::string_view href, std::string_view root);

// Whether two ids name the same item: equal after removing trailing "/"
// and percent-decoding (servers encode some characters that child_id does
// not, and the other way round).
bool same_id(std::string_view a, std::string_view b);

// The path a request on a folder goes to: the id with one trailing "/"
// (a server that redirects "/f" to "/f/" is then never asked for "/f";
// folder ids stored without it keep working).
std::string collection_path(std::string_view id);

// The id with every trailing "/" removed ("/" stays "" for the root).
std::string_view trim_trailing_slashes(std::string_view id);

}  // namespace cloudapi::storages::webdav
