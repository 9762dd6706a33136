// The two shared folder trees a user may paste as offline links, and how
// the retired add-offline operation judges its text.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/core_error.hpp"
#include "kit/strict_json.hpp"

namespace cloudapi::storages::api115 {

using kit::Result;
using kit::VoidResult;

// Keyed by "dir_name"; "files" and "dirs" may be missing or null.
struct SharedDir1 {
    std::string dir_name;
    std::optional<std::vector<std::string>> files;
    std::optional<std::vector<SharedDir1>> dirs;
};

// Keyed by "fold_name"; "files" and "sub_fold" are required, null fails.
struct SharedDir2 {
    std::string fold_name;
    std::vector<std::string> files;
    std::vector<SharedDir2> sub_fold;
};

// The whole text as one tree (an object, or an array of the three values);
// InvalidJsonString carrying the whole text when it does not read.
Result<SharedDir1> read_shared_dir1(std::string_view text);
Result<SharedDir2> read_shared_dir2(std::string_view text);

// The outcome of the retired add-offline operation for its text: a text
// holding "\"dir_name\"" (else "\"fold_name\"") is read as that tree, and
// InvalidJsonString when it does not read; any other text that is not blank
// (spaces, tabs, line breaks) and every readable tree end with the removal
// error, since nothing can be added any more; a blank text succeeds.
VoidResult judge_offline_text(std::string_view text);

}  // namespace cloudapi::storages::api115
