/*
 * Reads two recursive folder-tree shapes from JSON text and decides from such a text how an
 * offline request ends. Each reader opens a record with its member names, fills a struct and hands
 * itself to read_array_of for the nested folders. judge_offline_text uses the trees as a format
 * check and discards them; what it returns is the verdict alone.
 */
#include "storages/api115/shared_dirs.hpp"

#include <utility>

#include "storages/api115/removal_error.hpp"
#include "storages/api115_common/record_reader.hpp"

namespace cloudapi::storages::api115 {

using kit::ErrorKind;
using kit::OrderedJson;
using kit::Result;
using kit::VoidResult;
using kit::fail;
using kit::make_error;

namespace {

using api115_common::read_array_of;
using api115_common::RecordReader;

Result<std::vector<std::string>> read_texts(const OrderedJson& value) {
    // A number, null or object among the file names is refused with a JsonError, not converted to
    // text.
    return read_array_of(value, "files", [](const OrderedJson& item) -> Result<std::string> {
        if (!item.is_string()) return fail(make_error(ErrorKind::JsonError, "files: expected a text"));
        return item.get<std::string>();
    });
}

Result<SharedDir1> read_dir1(const OrderedJson& value) {
    auto record = RecordReader::open(value, {"dir_name", "files", "dirs"}, "SharedDir1");
    if (!record) return fail(std::move(record.error()));
    SharedDir1 dir;
    TV_READ_MEMBER(dir.dir_name, record->required<std::string>("dir_name"));
    TV_READ_MEMBER(dir.files, record->optional_with("files", read_texts));
    TV_READ_MEMBER(dir.dirs, record->optional_with("dirs", [](const OrderedJson& dirs) {
        return read_array_of(dirs, "dirs", read_dir1);
    }));
    return dir;
}

Result<SharedDir2> read_dir2(const OrderedJson& value) {
    auto record = RecordReader::open(value, {"fold_name", "files", "sub_fold"}, "SharedDir2");
    if (!record) return fail(std::move(record.error()));
    SharedDir2 dir;
    TV_READ_MEMBER(dir.fold_name, record->required<std::string>("fold_name"));
    TV_READ_MEMBER(dir.files, record->required_with("files", read_texts));
    TV_READ_MEMBER(dir.sub_fold, record->required_with("sub_fold", [](const OrderedJson& dirs) {
        return read_array_of(dirs, "sub_fold", read_dir2);
    }));
    return dir;
}

bool is_blank(std::string_view text) {
    return text.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

}  // namespace

Result<SharedDir1> read_shared_dir1(std::string_view text) { return api115_common::read_reply_text(text, read_dir1); }

Result<SharedDir2> read_shared_dir2(std::string_view text) { return api115_common::read_reply_text(text, read_dir2); }

VoidResult judge_offline_text(std::string_view text) {
    // A plain substring search on the raw text, quotes included, picks the reader. The order
    // matters: a text holding both markers is read as the first shape, and if that fails the
    // second is not tried.
    if (text.find("\"dir_name\"") != std::string_view::npos) {
        if (auto tree = read_shared_dir1(text); !tree) return fail(std::move(tree.error()));
        // A tree that reads well still ends in an error; parsing it first decides which error the
        // caller sees.
        return fail(removal_error());
    }
    if (text.find("\"fold_name\"") != std::string_view::npos) {
        if (auto tree = read_shared_dir2(text); !tree) return fail(std::move(tree.error()));
        return fail(removal_error());
    }
    // An empty text counts as blank as well, since the search for another character finds none.
    if (is_blank(text)) return {};
    return fail(removal_error());
}

}  // namespace cloudapi::storages::api115
