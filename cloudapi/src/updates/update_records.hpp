// What the update service answers: its list of published versions and the
// details of one version, and the choice of the version to fetch. Versions
// are dotted numbers compared part by part as numbers (0.8.10 > 0.8.9);
// a version text that is not such a number fails the choice instead of
// being guessed at.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/core_error.hpp"

namespace cloudapi::updates {

using kit::Result;

// One published version (an object, or the array [Version, ActivateDate, Status]).
struct VersionItem {
    std::string version;
    std::string activate_date;
    // A version that must be installed without being asked.
    bool status = false;
    bool operator==(const VersionItem&) const = default;
};

// The details of one version (an object, or the array [Url, Version, Files, Description]).
struct UpdateResult {
    std::string url;
    std::string version;
    std::vector<std::string> files;
    std::optional<std::string> description;
    bool operator==(const UpdateResult&) const = default;
};

// InvalidData with the reader's text.
Result<std::vector<VersionItem>> parse_version_list(std::string_view text);
// Also InvalidData when a name in "Files" is not one safe path component
// or "Url" is not an https address: nothing may be written or fetched then.
Result<UpdateResult> parse_update_result(std::string_view text);

// The dotted number of a version text; missing trailing parts count as 0.
// InvalidData "invalid version <text>".
Result<std::vector<std::uint64_t>> parse_version(std::string_view text);
std::strong_ordering compare_versions(const std::vector<std::uint64_t>& a, const std::vector<std::uint64_t>& b);

struct NewerVersion {
    VersionItem item;
    // Some version newer than the running one must be installed.
    bool force = false;
};

// The highest listed version above `running` (the earlier of equal ones),
// if any, and whether any version above `running` carries Status true.
Result<std::optional<NewerVersion>> find_newer_version(const std::vector<VersionItem>& list,
                                                       std::string_view running);

// The highest listed version text, "0.0.0" for an empty list.
Result<std::string> highest_version(const std::vector<VersionItem>& list);

}  // namespace cloudapi::updates
