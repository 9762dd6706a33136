/*
 * Decides whether a path is left out of a backup. should_ignore splits the path into components,
 * turns away nameless paths and temporary files, then tries the rules in order until one demands
 * that the path be ignored. Only such a hit by a rule is counted in the backup's state, for which
 * the table's write lock is taken.
 */
#include "jobs/backup/rules.hpp"

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <string>

#include <re2/re2.h>

#include "jobs/backup/table.hpp"
#include "kit/utf8.hpp"
#include "kit/vpath.hpp"

namespace cloudapi::jobs::backup {

using kit::VPath;
using kit::utf8_lossy;

namespace {

std::string lower(std::string_view text) {
    std::string out(text);
    // The unsigned char parameter matters: tolower is undefined for negative values, which bytes
    // of non-ASCII UTF-8 can be as plain char.
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// The part after the last dot as the path type sees it: "a.tar.gz" gives
// "gz"; ".profile" and "README" give nothing.
std::string extension_of(std::string_view name) {
    const std::string ext = std::filesystem::path(std::string(name)).extension().string();
    return ext.empty() ? std::string() : ext.substr(1);
}

std::string_view strip_dots(std::string_view text) {
    while (!text.empty() && text.front() == '.') text.remove_prefix(1);
    return text;
}

bool matches(const FileBackupRule& rule, const std::vector<std::string>& parts, bool is_folder,
             std::uint64_t size) {
    const std::string& name = parts.back();
    const auto& kind = rule.rule;
    switch (kind.kind) {
        case FileBackupRuleKind::Extensions:
            if (!rule.apply_to_folder) {
                const std::string ext = lower(extension_of(name));
                // A name without an extension matches no list, so a white-list rule for "jpg"
                // stops README.
                if (ext.empty()) return false;
                return std::ranges::any_of(kind.names,
                                           [&](const std::string& e) { return lower(strip_dots(e)) == ext; });
            }
            return std::ranges::any_of(kind.names, [&](const std::string& e) {
                // Folder names on the way count too: "bak" matches photos.bak/a.txt. Being a
                // suffix test, "tar.gz" can match here, while the comparison above only sees "gz".
                const std::string suffix = "." + lower(e);
                return std::ranges::any_of(parts, [&](const std::string& part) {
                    return lower(part).ends_with(suffix);
                });
            });
        case FileBackupRuleKind::FileName:
            // Names compare exactly, case included, unlike extensions.
            if (!rule.apply_to_folder) return std::ranges::find(kind.names, name) != kind.names.end();
            return std::ranges::any_of(parts, [&](const std::string& part) {
                return std::ranges::find(kind.names, part) != kind.names.end();
            });
        case FileBackupRuleKind::FileNameRegex: {
            // The caller has already excluded an expression that does not compile.
            RE2 expression(kind.regex, RE2::Quiet);
            // A partial match may lie anywhere in the name; an expression needs ^ and $ to cover
            // all of it.
            if (!rule.apply_to_folder) return RE2::PartialMatch(name, expression);
            return std::ranges::any_of(
                parts, [&](const std::string& part) { return RE2::PartialMatch(part, expression); });
        }
        case FileBackupRuleKind::MinSize: return !is_folder && size >= kind.min_size;
    }
    return false;
}

bool demands_ignoring(const FileBackupRule& rule, const std::vector<std::string>& parts, bool is_folder,
                      std::uint64_t size) {
    // Without this exit a broken white-list expression would match nothing and so stop every path.
    if (rule.rule.kind == FileBackupRuleKind::FileNameRegex && !RE2(rule.rule.regex, RE2::Quiet).ok()) {
        return false;
    }
    // A folder has no size to judge; going on, matches would give false and a white-list rule
    // would stop every folder.
    if (rule.rule.kind == FileBackupRuleKind::MinSize && is_folder) return false;
    // A black-list rule ignores on a match (true == true), a white-list rule on a miss (false ==
    // false).
    return matches(rule, parts, is_folder, size) == rule.is_blacklist;
}

void count_ignored(std::string_view path, bool is_folder) {
    auto& manager = backup_manager();
    std::unique_lock lock(manager.lock);
    if (BackupState* state = manager.find(path)) {
        ++state->counters[is_folder ? FoldersIgnored : FilesSkipped];
    }
}

}  // namespace

bool should_ignore(const std::vector<FileBackupRule>& rules, std::string_view path, bool is_folder,
                   std::uint64_t size) {
    const VPath parsed(path);
    std::vector<std::string> parts;
    for (const auto& part : parsed.components()) {
        if (part != "..") parts.push_back(utf8_lossy(part));
    }
    // Has to come before parts.back() below, since a root leaves parts empty.
    if (parsed.is_root() || parsed.file_name() == "..") return true;
    if (lower(extension_of(parts.back())) == "qlmrtmp") return true;
    for (const auto& rule : rules) {
        // Folders are judged only by rules that apply to them; otherwise a white list of file
        // extensions would stop the folders that hold those files.
        if (!rule.is_enabled || (is_folder && !rule.apply_to_folder)) continue;
        // Every applicable rule must let the path pass: with separate white-list rules for "jpg"
        // and "png", a.jpg is stopped by the second.
        if (demands_ignoring(rule, parts, is_folder, size)) {
            count_ignored(path, is_folder);
            return true;
        }
    }
    return false;
}

}  // namespace cloudapi::jobs::backup
