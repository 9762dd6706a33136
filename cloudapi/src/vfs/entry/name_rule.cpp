/*
 * Matches a written name against a folder's children and decides which name a new entry may take.
 * Lookups go through child_for_name, creations and moves through target_for_name; both try the
 * exact name first, then the form other_form gives, and keeps_names_as_written decides whether a
 * hit on that form counts. target_for_name falls back on check_new_name when no child matches. No
 * state is kept: a result holds for the children passed in and says nothing about later changes to
 * the folder.
 */
#include "vfs/entry/name_rule.hpp"

#include <algorithm>
#include <cerrno>
#include <variant>

#include "kit/text_forms.hpp"
#include "kit/utf8.hpp"
#include "vfs/entry/names.hpp"
#include "vfs/provider/api.hpp"

namespace cloudapi::vfs::entry {

using kit::Result;
using kit::VoidResult;
using kit::debug_quoted;
using kit::io_error_from_errno;
using kit::utf8_lossy;

namespace {

// The Windows-compatible form of a name that has another one, else none.
std::optional<std::string> other_form(std::string_view name) {
    if (!has_unstored_form(name)) return std::nullopt;
    std::string mapped = to_windows_compatible_name(name);
    // A name such as "..." loses every character to the trimming, and an empty form must not match
    // or name anything.
    if (mapped.empty()) return std::nullopt;
    return mapped;
}

EntryPtr child_bearing(const std::vector<EntryPtr>& children, std::string_view name, const Entry* moving) {
    for (const auto& child : children) {
        if (child.get() != moving && child->get_name() == name) return child;
    }
    return nullptr;
}

// The drive cannot pass a "\" inside a name (its host's path separator):
// it sends the full-width "＼" instead. The name with those as "\".
std::optional<std::string> drive_backslash_form(std::string_view name) {
    constexpr std::string_view kFullWidthBackslash = "\xEF\xBC\xBC";
    if (name.find(kFullWidthBackslash) == std::string_view::npos) return std::nullopt;
    std::string out;
    for (std::size_t at = 0; at < name.size();) {
        if (name.substr(at).starts_with(kFullWidthBackslash)) {
            out += '\\';
            at += kFullWidthBackslash.size();
        } else {
            out += name[at++];
        }
    }
    return out;
}

}  // namespace

bool keeps_names_as_written(const provider::CloudProvider& storage) { return storage.holds_every_name(); }

std::string listed_name(const provider::CloudProvider& storage, std::string_view stored) {
    if (keeps_names_as_written(storage)) return std::string(stored);
    std::string mapped = to_windows_compatible_name(stored);
    return mapped.empty() ? std::string(stored) : mapped;
}

EntryPtr child_for_name(const std::vector<EntryPtr>& children, std::string_view written) {
    const std::string name = utf8_lossy(written);
    if (EntryPtr exact = child_bearing(children, name, nullptr)) return exact;
    const auto mapped = other_form(name);
    EntryPtr stored = mapped ? child_bearing(children, *mapped, nullptr) : nullptr;
    if (!stored) {
        // A disk name holding "\", asked for through the drive.
        const auto backslashed = drive_backslash_form(name);
        stored = backslashed ? child_bearing(children, *backslashed, nullptr) : nullptr;
    }
    // Judged by the child's own storage, as no storage is passed in. A local file "a：b" opens for
    // "a:b"; elsewhere the same hit gives null.
    return stored && keeps_names_as_written(*stored->get_api()) ? stored : nullptr;
}

std::vector<std::string> names_tried_for(std::string_view written) {
    std::vector<std::string> names{utf8_lossy(written)};
    const auto add = [&names](std::optional<std::string> name) {
        if (name && std::find(names.begin(), names.end(), *name) == names.end()) names.push_back(std::move(*name));
    };
    add(other_form(names.front()));
    add(drive_backslash_form(names.front()));
    return names;
}

VoidResult check_new_name(const provider::CloudProvider& storage, std::string_view written) {
    if (written.empty() || written == "." || written == "..") {
        return std::unexpected(io_error_from_errno(EINVAL, debug_quoted(written) + " is not a file name"));
    }
    if (!keeps_names_as_written(storage) && has_unstored_form(written)) {
        return std::unexpected(io_error_from_errno(
            EINVAL, debug_quoted(written) + " cannot be stored as written on " + storage.api_name() +
                        " (it would become " + debug_quoted(to_windows_compatible_name(written)) + ")"));
    }
    // What gets here is stored as written, so the written length is the stored length. Bytes
    // count, not characters: 86 three-byte characters make 258 and are refused.
    return check_stored_name_length(written);
}

// A rename of "a：b" to "a:b" in a local folder passes itself as `moving`, finds no other bearer
// and gets "a:b" with no existing child. For a create, the same child comes back as the target
// under its stored name, with mapped_form set.
Result<NameTarget> target_for_name(const provider::CloudProvider& storage, const std::vector<EntryPtr>& children,
                                   std::string_view written, const Entry* moving) {
    const std::string name = utf8_lossy(written);
    if (EntryPtr exact = child_bearing(children, name, moving)) return NameTarget{name, std::move(exact)};
    if (const auto mapped = other_form(name)) {
        if (EntryPtr stored = child_bearing(children, *mapped, moving)) {
            if (!keeps_names_as_written(storage)) {
                return std::unexpected(io_error_from_errno(
                    EEXIST, debug_quoted(name) + " would be stored as " + debug_quoted(*mapped) + ", which is taken"));
            }
            return NameTarget{*mapped, std::move(stored), true};
        }
    }
    auto fits = check_new_name(storage, name);
    if (!fits) return std::unexpected(std::move(fits.error()));
    return NameTarget{name, nullptr};
}

// The other errors target_for_name makes are EINVAL and ENAMETOOLONG, so the code alone tells the
// refusal apart. Ask it only about errors of that function: an EEXIST from elsewhere passes too.
bool is_stored_form_taken(const kit::CoreError& error) {
    const auto* facility = std::get_if<kit::FacilityError>(&error.payload());
    return error.kind() == kit::ErrorKind::Io && facility != nullptr && facility->code == EEXIST;
}

// Trimming first lets "report " become "report", where check_new_name would refuse it with EINVAL.
// A "." at the end stays and is still refused.
std::string renamed_form(const provider::CloudProvider& storage, std::string_view name) {
    if (keeps_names_as_written(storage)) return std::string(name);
    return std::string(trim_trailing_whitespace(name));
}

}  // namespace cloudapi::vfs::entry
