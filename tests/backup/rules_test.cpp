// The file-name rules: which paths a backup leaves out.
#include <gtest/gtest.h>

#include "jobs/backup/rules.hpp"

namespace cloudapi::jobs::backup {
namespace {

// The fixed true switches the rule on; the one case that needs a disabled rule clears is_enabled
// afterwards. With blacklist set, a match leaves the path out; without it, the lack of a match
// does. The folders flag makes the rule test folders too.
FileBackupRule rule(FileBackupRuleKind kind, bool blacklist, bool folders = false) {
    return FileBackupRule{std::move(kind), blacklist, true, folders};
}
// Each of these helpers fills just the member that its kind needs and leaves the others empty or
// 0.
FileBackupRuleKind extensions(std::vector<std::string> names) {
    return {FileBackupRuleKind::Extensions, std::move(names), {}, 0};
}
FileBackupRuleKind file_names(std::vector<std::string> names) {
    return {FileBackupRuleKind::FileName, std::move(names), {}, 0};
}
FileBackupRuleKind regex(std::string expression) { return {FileBackupRuleKind::FileNameRegex, {}, std::move(expression), 0}; }
// The size is a lower bound for a match, so a file of exactly this size matches as well.
FileBackupRuleKind min_size(std::uint64_t size) { return {FileBackupRuleKind::MinSize, {}, {}, size}; }

TEST(BackupRules, WhichPathsAreLeftOut) {
    // One row is one call of should_ignore: the rules, path, folder flag and size go in, and
    // ignored is the expected answer.
    struct Case {
        const char* name;
        std::vector<FileBackupRule> rules;
        std::string path;
        bool folder;
        std::uint64_t size;
        bool ignored;
    };
    const auto jpg = rule(extensions({"jpg"}), false);
    const auto dot_jpg = rule(extensions({".jpg"}), false);
    // The same names as jpg, but with folders tested. The folder /src/photos is then left out,
    // while /src/x.jpg/a.png stays because its component x.jpg matches.
    const auto jpg_folders = rule(extensions({"jpg"}), false, true);
    const auto node_modules = rule(file_names({"node_modules"}), true, true);
    // Without the folder flag only the last name counts: /s/node_modules/a.js stays and a file
    // called node_modules goes. With it, as in node_modules above, everything below such a folder
    // goes too.
    const auto node_modules_files = rule(file_names({"node_modules"}), true);
    const auto min_1024 = rule(min_size(1024), false);
    // The same bound as min_1024 with the list turned round: the white list leaves out 1023 bytes
    // and keeps 1024, the black list leaves out 1024.
    const auto max_1024 = rule(min_size(1024), true);
    const auto txt_only = rule(extensions({"txt"}), false);
    const auto no_secret = rule(file_names({"secret.txt"}), true);
    // Switched on, this rule would leave out /s/a.txt, so the last row shows that a disabled rule
    // has no say.
    auto disabled = rule(file_names({"a.txt"}), true);
    disabled.is_enabled = false;
    // The rows without rules show what is left out regardless: the root, a path ending in .. and
    // the temporary extension in whatever case. With several rules a path must pass each one:
    // secret.txt passes txt_only but is stopped by no_secret. A regex that does not compile stops
    // nothing.
    const std::vector<Case> cases = {
        {"plain file", {}, "/s/a.txt", false, 1, false},
        {"root", {}, "/", true, 0, true},
        {"path ending in ..", {}, "/s/..", false, 0, true},
        {"temporary extension", {}, "/s/a.QlmrTmp", false, 1, true},
        {"white-list extension, other case", {jpg}, "/s/a.JPG", false, 1, false},
        {"white-list extension with a dot", {dot_jpg}, "/s/a.jpg", false, 1, false},
        {"white-list extension, other file", {jpg}, "/s/a.png", false, 1, true},
        {"white-list extension, no extension", {jpg}, "/s/README", false, 1, true},
        {"white-list extension leaves folders", {jpg}, "/s/photos", true, 0, false},
        {"folder rule tests folders", {jpg_folders}, "/src/photos", true, 0, true},
        {"folder rule matches a component", {jpg_folders}, "/src/x.jpg/a.png", false, 1, false},
        {"black-listed folder", {node_modules}, "/s/node_modules", true, 0, true},
        {"file below a black-listed folder", {node_modules}, "/s/node_modules/x/a.js", false, 1, true},
        {"file rule only stops the name", {node_modules_files}, "/s/node_modules/a.js", false, 1, false},
        {"file rule stops the file", {node_modules_files}, "/s/x/node_modules", false, 1, true},
        {"regex that does not compile", {rule(regex("("), true)}, "/s/(a", false, 1, false},
        {"black-list regex", {rule(regex("^~\\$"), true)}, "/s/~$doc.docx", false, 1, true},
        {"white-list size, below", {min_1024}, "/s/a", false, 1023, true},
        {"white-list size, at", {min_1024}, "/s/a", false, 1024, false},
        {"black-list size, at", {max_1024}, "/s/a", false, 1024, true},
        {"size never stops a folder", {rule(min_size(1024), false, true)}, "/s/f", true, 0, false},
        {"two rules let a.txt through", {txt_only, no_secret}, "/s/a.txt", false, 1, false},
        {"two rules stop secret.txt", {txt_only, no_secret}, "/s/secret.txt", false, 1, true},
        {"two rules stop a.doc", {txt_only, no_secret}, "/s/a.doc", false, 1, true},
        {"disabled rule", {disabled}, "/s/a.txt", false, 1, false},
    };
    for (const auto& c : cases) {
        // Names the row in a failure message, since all rows share one EXPECT_EQ and the loop
        // carries on after a failure.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(should_ignore(c.rules, c.path, c.folder, c.size), c.ignored);
    }
}

}  // namespace
}  // namespace cloudapi::jobs::backup
