/*
 * Turns the update service's JSON into checked records and picks a version from them. The two JSON
 * parsers stop at the first problem and return no partial result. find_newer_version and
 * highest_version both read version texts with parse_version and order them with compare_versions,
 * so they agree on which of two versions is higher. No state is kept between calls.
 */
#include "updates/update_records.hpp"

#include <charconv>
#include <utility>

#include "kit/strict_json.hpp"
#include "kit/vpath.hpp"

namespace cloudapi::updates {

using kit::ErrorKind;
using kit::OrderedJson;
using kit::Result;
using kit::expect_record;
using kit::fail;
using kit::is_safe_path_component;
using kit::parse_strict_json;
using kit::read_optional;
using kit::read_required;

namespace {

constexpr ErrorKind kRead = ErrorKind::InvalidData;

// The number at the end of each read is the field's place in the array form, so it must follow the
// order Version, ActivateDate, Status.
Result<VersionItem> read_item(const OrderedJson& value) {
    if (auto ok = expect_record(value, "VersionItem", true, kRead); !ok) return fail(ok.error());
    VersionItem item;
    auto version = read_required<std::string>(value, "Version", kRead, 0);
    if (!version) return fail(version.error());
    item.version = std::move(*version);
    auto date = read_required<std::string>(value, "ActivateDate", kRead, 1);
    if (!date) return fail(date.error());
    item.activate_date = std::move(*date);
    auto status = read_required<bool>(value, "Status", kRead, 2);
    if (!status) return fail(status.error());
    item.status = *status;
    return item;
}

}  // namespace

Result<std::vector<VersionItem>> parse_version_list(std::string_view text) {
    auto value = parse_strict_json(text, kRead);
    if (!value) return fail(value.error());
    if (!value->is_array()) return fail(kRead, "the version list is not an array");
    std::vector<VersionItem> items;
    // One bad element fails the whole list; an empty array is valid and gives an empty list.
    for (const auto& element : *value) {
        auto item = read_item(element);
        if (!item) return fail(item.error());
        items.push_back(std::move(*item));
    }
    return items;
}

Result<UpdateResult> parse_update_result(std::string_view text) {
    auto value = parse_strict_json(text, kRead);
    if (!value) return fail(value.error());
    if (auto ok = expect_record(*value, "UpdateResult", true, kRead); !ok) return fail(ok.error());
    UpdateResult result;
    auto url = read_required<std::string>(*value, "Url", kRead, 0);
    if (!url) return fail(url.error());
    result.url = std::move(*url);
    auto version = read_required<std::string>(*value, "Version", kRead, 1);
    if (!version) return fail(version.error());
    result.version = std::move(*version);
    auto files = read_required<std::vector<std::string>>(*value, "Files", kRead, 2);
    if (!files) return fail(files.error());
    result.files = std::move(*files);
    auto description = read_optional<std::string>(*value, "Description", kRead, 3);
    if (!description) return fail(description.error());
    result.description = std::move(*description);
    // Packages come over TLS only: anyone on the path could replace them.
    if (!result.url.starts_with("https://")) return fail(kRead, "update url is not https: " + result.url);
    // The names become file names in the updates folder, so a single one that is not a plain
    // component refuses the whole answer. An empty list of files passes.
    for (const auto& name : result.files) {
        if (!is_safe_path_component(name)) return fail(kRead, "invalid update file name: " + name);
    }
    return result;
}

// "0.8.10" is cut at its dots into 0, 8 and 10. Each part must be digits from end to end and fit
// 64 bits, so "", "1.", "1..2", "v1", "1.2a" and a number too large all fail. The last part has no
// dot after it, which ends the loop.
Result<std::vector<std::uint64_t>> parse_version(std::string_view text) {
    std::vector<std::uint64_t> parts;
    std::string_view rest = text;
    for (;;) {
        const auto dot = rest.find('.');
        const std::string_view part = rest.substr(0, dot);
        std::uint64_t number = 0;
        const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), number);
        if (part.empty() || ec != std::errc() || end != part.data() + part.size()) {
            return fail(kRead, "invalid version " + std::string(text));
        }
        parts.push_back(number);
        if (dot == std::string_view::npos) break;
        rest.remove_prefix(dot + 1);
    }
    return parts;
}

std::strong_ordering compare_versions(const std::vector<std::uint64_t>& a, const std::vector<std::uint64_t>& b) {
    const std::size_t count = std::max(a.size(), b.size());
    for (std::size_t i = 0; i < count; ++i) {
        // The shorter version is filled up with zeros: "1.2" equals "1.2.0" and is lower than
        // "1.2.1".
        const std::uint64_t left = i < a.size() ? a[i] : 0;
        const std::uint64_t right = i < b.size() ? b[i] : 0;
        if (left != right) return left <=> right;
    }
    return std::strong_ordering::equal;
}

Result<std::optional<NewerVersion>> find_newer_version(const std::vector<VersionItem>& list,
                                                       std::string_view running) {
    auto current = parse_version(running);
    if (!current) return fail(current.error());
    std::optional<NewerVersion> newer;
    // Starting from the running version means an entry must beat it to be chosen at all. With
    // 0.8.8 running, 0.8.9 with Status true and 0.8.10 with false, 0.8.10 is chosen and `force` is
    // true.
    std::vector<std::uint64_t> best = *current;
    bool force = false;
    for (const auto& item : list) {
        auto version = parse_version(item.version);
        // An unreadable version fails the search wherever it stands in the list, even after a
        // newer one was found.
        if (!version) return fail(version.error());
        if (compare_versions(*version, *current) != std::strong_ordering::greater) continue;
        force = force || item.status;
        if (compare_versions(*version, best) == std::strong_ordering::greater) {
            best = *version;
            // `force` is filled in after the loop, because a later entry can still set it.
            newer = NewerVersion{item, false};
        }
    }
    if (newer) newer->force = force;
    return newer;
}

Result<std::string> highest_version(const std::vector<VersionItem>& list) {
    std::string highest = "0.0.0";
    std::vector<std::uint64_t> best{0, 0, 0};
    for (const auto& item : list) {
        auto version = parse_version(item.version);
        if (!version) return fail(version.error());
        // Only a strictly higher version replaces the text, so of "1.2" and "1.2.0" the first
        // listed stays. The text is returned as the service wrote it, not rebuilt from its
        // numbers.
        if (compare_versions(*version, best) == std::strong_ordering::greater) {
            best = *version;
            highest = item.version;
        }
    }
    return highest;
}

}  // namespace cloudapi::updates
