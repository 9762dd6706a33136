// The file-properties store: per-path records whose text field holds, among
// others, the remembered password of an encrypted folder or file. Paths
// compare component by component.
//
// The store lives in memory; keeping it on disk is the directory cache's.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "util/cell.hpp"
#include "util/vpath.hpp"

namespace cloudapi {

struct FileProperty {
    // A secret when it holds a password: never logged.
    std::optional<std::string> text;

    bool empty() const { return !text.has_value(); }
    bool operator==(const FileProperty&) const = default;
};

class FilePropertiesStore {
public:
    // Replaces the record of the path; an empty record removes it.
    void set(const VPath& path, FileProperty property);
    // With inherit, the deepest record with a value from the root down to
    // the path; without, only the record of exactly that path. None when
    // there is no such record.
    std::optional<FileProperty> get_effective(const VPath& path, bool inherit) const;
    // Moves the records of the path and of every path below it to the same
    // places under `to`.
    void move(const VPath& from, const VPath& to);

private:
    Cell<std::map<VPath, FileProperty>> records_;
};

// The process-wide store (FILE_PROPERTIES_DB).
FilePropertiesStore& file_properties();

// The text of the record stored for exactly that path, if any.
std::optional<std::string> get_effective_property_text(const FilePropertiesStore& store,
                                                       std::string_view path);

}  // namespace cloudapi
