// What a written name becomes in a folder, decided in one place for every
// front door: a storage that holds every name but "/" and NUL (a local
// folder) keeps it as written; any other storage holds only names that its
// Windows-compatible form leaves as they are, and refuses the rest rather
// than storing another name. Lookups compare the exact name first and the
// Windows-compatible form only when no child bears the name and names are
// kept as written, so that files a local folder holds in that form from
// earlier versions keep opening under the name they were written with.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "kit/core_error.hpp"
#include "vfs/entry/entry.hpp"

namespace cloudapi::vfs::provider {
class CloudProvider;
}

namespace cloudapi::vfs::entry {

// Whether names reach the storage and its listings as they are written.
bool keeps_names_as_written(const provider::CloudProvider& storage);

// The name a child of the storage's folder is listed under before it is
// made unique: its own name where names are kept as written, else its
// Windows-compatible form, or its own name when that form is empty.
std::string listed_name(const provider::CloudProvider& storage, std::string_view stored);

// The child a written name opens: the child bearing it, else, on a storage
// that keeps names as written, the one bearing its Windows-compatible form
// (when that differs and is not empty). Another storage never stores a
// name in another form, so there a name opens only the file bearing it.
EntryPtr child_for_name(const std::vector<EntryPtr>& children, std::string_view written);

// Every name child_for_name and target_for_name may match for `written`,
// the name itself first: a folder that can look names up one by one
// gives them the children bearing these, which the rules then judge as
// they judge a whole listing.
std::vector<std::string> names_tried_for(std::string_view written);

// The target of a create, rename or move of `written` into a folder of
// `storage` whose children are `children`.
struct NameTarget {
    // The name to give the new or moved entry.
    std::string name;
    // The child that holds it already, if any.
    EntryPtr existing;
    // Whether that child bears the Windows-compatible form of the written
    // name, stored so earlier: a file written over it goes under the
    // written name and the old one goes once the new one is whole.
    bool mapped_form = false;
};

// The name a new entry gets, without a look at the folder: an I/O error
// EINVAL for "", "." and "..", and where names are not kept as written for
// a name whose Windows-compatible form differs from it; ENAMETOOLONG above
// 255 bytes.
kit::VoidResult check_new_name(const provider::CloudProvider& storage, std::string_view written);

// The child bearing `written` is the target. Without one, a child bearing
// its Windows-compatible form is the target where names are kept as written
// (it was stored in that form earlier and is replaced, see mapped_form);
// elsewhere that child refuses the name (an I/O error EEXIST: the drive's
// EEXIST, 403 on /dav, AlreadyExists on the API). With neither, the
// name must pass check_new_name. `moving` is never its own target.
kit::Result<NameTarget> target_for_name(const provider::CloudProvider& storage,
                                        const std::vector<EntryPtr>& children, std::string_view written,
                                        const Entry* moving = nullptr);

// Whether the error is target_for_name's refusal of a name whose stored
// form another file bears.
bool is_stored_form_taken(const kit::CoreError& error);

// The name a rename gives: as it is where names are kept as written, else
// without the white space at its end.
std::string renamed_form(const provider::CloudProvider& storage, std::string_view name);

}  // namespace cloudapi::vfs::entry
