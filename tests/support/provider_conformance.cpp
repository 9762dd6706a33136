/*
 * Runs one set of behavior checks against whatever storage a target's setup function builds. A
 * check that is not skipped calls setup for itself, then waits for each asynchronous call with
 * block_on, so the next step sees its outcome. The folder checks create entries through
 * make_folder and read the result back through list_names; both helpers record a test failure and
 * return an empty value. A target's unsupported set works twice: folder checks skip when it names
 * certain slots they need, and check_unsupported_slots passes its names to call_slot to examine
 * the error that comes back.
 */
#include "support/provider_conformance.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>

#include "kit/runtime.hpp"

namespace cloudapi::testing {

using cloudapi::kit::CoreError;
using cloudapi::kit::ErrorKind;
using cloudapi::kit::Result;
using cloudapi::kit::block_on;
using cloudapi::vfs::entry::Entry;
using cloudapi::vfs::entry::EntryPtr;

namespace {

// The slot must be spelled exactly as in the target's set; a misspelled name simply counts as
// supported.
bool declares(const ConformanceTarget& target, const std::string& slot) {
    return target.unsupported.contains(slot);
}

std::vector<std::string> names_in(const vfs::provider::EntryList& entries) {
    std::vector<std::string> names;
    for (const auto& e : entries) names.push_back(e->get_name());
    return names;
}

// Names come back in the storage's own order, duplicates included, so callers sort them or count
// them before comparing.
std::vector<std::string> list_names(vfs::provider::CloudProvider& storage, const Entry& folder) {
    auto children = block_on(storage.get_subfiles(folder));
    if (!children) {
        // ADD_FAILURE, unlike the ASSERT macros, can be used in a function that returns a value.
        // It also keeps a failed listing from passing as an empty folder: the caller gets an empty
        // list, but the test has already failed.
        ADD_FAILURE() << "get_subfiles of " << folder.get_path()
                      << " failed: " << children.error().display();
        return {};
    }
    return names_in(*children);
}

// Null means the failure is already recorded, so callers need only avoid dereferencing the
// pointer.
EntryPtr make_folder(vfs::provider::CloudProvider& storage, const Entry& parent, const std::string& name) {
    auto created = block_on(storage.create_folder(parent, name));
    if (!created) {
        ADD_FAILURE() << "create_folder " << name << " failed: " << created.error().display();
        return nullptr;
    }
    return *created;
}

// Drops the value type, so that call_slot can return the outcome of slots with different results
// in one form; no value means the slot succeeded.
template <class T>
std::optional<CoreError> error_of(const Result<T>& result) {
    if (result) return std::nullopt;
    return result.error();
}

// Calls one slot with harmless arguments; the error it answered, if any.
std::optional<CoreError> call_slot(const std::string& slot, vfs::provider::CloudProvider& s,
                                   const Entry& dir) {
    // A named vector, because write receives only a span over it and the bytes must live until
    // block_on returns.
    const std::vector<std::uint8_t> bytes{0x90};
    if (slot == "load_from_messagepack") return error_of(s.load_from_messagepack(bytes));
    if (slot == "save_to_messagepack") return error_of(s.save_to_messagepack());
    if (slot == "get_space_info") return error_of(block_on(s.get_space_info(dir)));
    if (slot == "create_folder") return error_of(block_on(s.create_folder(dir, "x")));
    if (slot == "rename_entry") return error_of(block_on(s.rename_entry(dir, "x", cloudapi::vfs::provider::NameTaken::MustBeFree)));
    if (slot == "copy_entry") return error_of(block_on(s.copy_entry(dir, dir)));
    if (slot == "move_entry") return error_of(block_on(s.move_entry(dir, dir, (dir).get_name(), cloudapi::vfs::provider::NameTaken::MustBeFree)));
    if (slot == "search") return error_of(block_on(s.search(dir, "x")));
    if (slot == "get_download_url") return error_of(block_on(s.get_download_url(dir)));
    if (slot == "create_tmp_local_file") return error_of(block_on(s.create_tmp_local_file(1, 0)));
    if (slot == "load_tmp_local_file") return error_of(block_on(s.load_tmp_local_file("/x")));
    if (slot == "lazy_read") return error_of(block_on(s.lazy_read(dir, 0, 1)));
    if (slot == "read") return error_of(block_on(s.read(dir, 1, 0, 1)));
    if (slot == "write") {
        return error_of(block_on(s.write(dir, 1, 0, std::span<const std::uint8_t>(bytes))));
    }
    if (slot == "truncate") return error_of(block_on(s.truncate(dir, 1, 0, 0)));
    if (slot == "copy") return error_of(block_on(s.copy()));
    if (slot == "get_file_detail_properties") {
        return error_of(block_on(s.get_file_detail_properties(dir)));
    }
    if (slot == "add_offline_files") return error_of(block_on(s.add_offline_files(dir, {"u"})));
    if (slot == "remove_offline_files") {
        return error_of(block_on(s.remove_offline_files({"h"}, false)));
    }
    if (slot == "get_offline_files") return error_of(block_on(s.get_offline_files(1)));
    if (slot == "get_offline_files_by_path") {
        return error_of(block_on(s.get_offline_files_by_path(dir, false)));
    }
    if (slot == "add_shared_link") return error_of(block_on(s.add_shared_link(dir, "u", "p")));
    if (slot == "logout") return error_of(block_on(s.logout()));
    if (slot == "start_cloud_event_listene_in_background") {
        return error_of(block_on(s.start_cloud_event_listene_in_background(nullptr)));
    }
    if (slot == "start_cloud_event_listener") {
        return error_of(block_on(s.start_cloud_event_listener()));
    }
    if (slot == "stop_cloud_event_listener") {
        return error_of(block_on(s.stop_cloud_event_listener()));
    }
    if (slot == "load_cloud_events") return error_of(block_on(s.load_cloud_events(true)));
    // Reached by a name that has no branch above. Its kind is Other, so a slot added to
    // checkable_slots but forgotten here fails the check for Unsupported instead of passing
    // unnoticed.
    return CoreError(ErrorKind::Other, "the suite cannot call " + slot);
}

}  // namespace

// Built on the first call and returned by reference; check_rename keeps references to its elements
// while it runs. The names must stay distinct, since the checks put them all in one folder.
// "percent%20" catches a storage that decodes names once too often, as it would come back as
// "percent ".
const std::vector<std::string>& nasty_names() {
    static const std::vector<std::string> names = {
        "with space",       "double\"quote", "single'quote",  "question?",
        "less<and>greater", "amp&plus+",     "percent%20",    "accénted café",
        "中文 名字",        "≠ not equal",   "hash#semi;colon",
    };
    return names;
}

// Each name here needs a matching branch in call_slot. The delete calls are not among them: a
// target that declares delete_entry gets a failure from check_unsupported_slots, and check_delete
// does not skip for it.
const std::vector<std::string>& checkable_slots() {
    static const std::vector<std::string> slots = {
        "load_from_messagepack",
        "save_to_messagepack",
        "get_space_info",
        "create_folder",
        "rename_entry",
        "copy_entry",
        "move_entry",
        "search",
        "get_download_url",
        "create_tmp_local_file",
        "load_tmp_local_file",
        "lazy_read",
        "read",
        "write",
        "truncate",
        "copy",
        "get_file_detail_properties",
        "add_offline_files",
        "remove_offline_files",
        "get_offline_files",
        "get_offline_files_by_path",
        "add_shared_link",
        "logout",
        "start_cloud_event_listene_in_background",
        "start_cloud_event_listener",
        "stop_cloud_event_listener",
        "load_cloud_events",
    };
    return slots;
}

void check_identity(const ConformanceTarget& target) {
    const ConformanceSetup setup = target.setup();
    auto& s = *setup.storage;
    const std::string name = s.api_name();
    const std::string user = s.api_user();
    EXPECT_TRUE(s.is_same_api(name, user));
    // One part is altered at a time, so a comparison that ignores either the name or the user
    // fails one of these two lines.
    EXPECT_FALSE(s.is_same_api(name, user + "x"));
    EXPECT_FALSE(s.is_same_api(name + "x", user));
    // The clone must report the same account and root as the storage it came from.
    const auto copy = s.clone_box();
    EXPECT_EQ(copy->api_name(), name);
    EXPECT_EQ(copy->api_user(), user);
    EXPECT_EQ(copy->root_id(), s.root_id());
    // Entries carry the account as well, and it must match the storage that owns them.
    EXPECT_EQ(setup.workdir->api_name(), name);
    EXPECT_EQ(setup.workdir->api_user(), user);
    EXPECT_TRUE(setup.workdir->is_dir());
}

void check_create_and_list(const ConformanceTarget& target) {
    if (declares(target, "create_folder")) GTEST_SKIP() << "create_folder is unsupported";
    const ConformanceSetup setup = target.setup();
    auto& s = *setup.storage;
    // The comparison at the end covers the whole listing, so a leftover entry in the work folder
    // would break it.
    EXPECT_TRUE(list_names(s, *setup.workdir).empty());
    for (const auto& name : nasty_names()) {
        const auto folder = make_folder(s, *setup.workdir, name);
        // The failure is already recorded; going on shows which of the other names work.
        if (!folder) continue;
        EXPECT_EQ(folder->get_name(), name);
        EXPECT_TRUE(folder->is_dir()) << name;
        EXPECT_EQ(folder->api_name(), s.api_name());
    }
    auto listed = list_names(s, *setup.workdir);
    std::sort(listed.begin(), listed.end());
    // A copy, because the list behind nasty_names is shared and constant. Both sides are sorted
    // since no listing order is required, and comparing whole vectors also catches extra or
    // doubled folders.
    auto expected = nasty_names();
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(listed, expected);
}

void check_rename(const ConformanceTarget& target) {
    if (declares(target, "create_folder") || declares(target, "rename_entry")) {
        GTEST_SKIP() << "create_folder or rename_entry is unsupported";
    }
    const ConformanceSetup setup = target.setup();
    auto& s = *setup.storage;
    // The loop pairs plain0 with "with space", plain1 with the double quote name, and so on, using
    // a fresh folder for each rename. Earlier results stay in the folder, so every new name must
    // also be free among them.
    for (std::size_t i = 0; i < nasty_names().size(); ++i) {
        const std::string old_name = "plain" + std::to_string(i);
        const std::string& new_name = nasty_names()[i];
        const auto folder = make_folder(s, *setup.workdir, old_name);
        if (!folder) continue;
        auto renamed = block_on(s.rename_entry(*folder, new_name, cloudapi::vfs::provider::NameTaken::MustBeFree));
        // Ends the whole check at the first rename that fails, unlike a failed create, which only
        // skips its name.
        ASSERT_TRUE(renamed) << new_name << ": " << renamed.error().display();
        const auto names = list_names(s, *setup.workdir);
        // Exactly one: 0 means the name was altered or lost, 2 that the rename left a double. The
        // old name is counted separately to catch a rename that works by copying and keeps the
        // source.
        EXPECT_EQ(std::count(names.begin(), names.end(), new_name), 1) << new_name;
        EXPECT_EQ(std::count(names.begin(), names.end(), old_name), 0) << old_name;
    }
}

void check_move(const ConformanceTarget& target) {
    if (declares(target, "create_folder") || declares(target, "move_entry")) {
        GTEST_SKIP() << "create_folder or move_entry is unsupported";
    }
    const ConformanceSetup setup = target.setup();
    auto& s = *setup.storage;
    const auto from = make_folder(s, *setup.workdir, "from");
    const auto to = make_folder(s, *setup.workdir, "to");
    // Both pointers are dereferenced below, so the check cannot go on without them.
    ASSERT_TRUE(from && to);
    for (const auto& name : nasty_names()) {
        const auto folder = make_folder(s, *from, name);
        if (!folder) continue;
        // The move passes the folder's own name as the new one, so only the parent changes.
        auto moved = block_on(s.move_entry(*folder, *to, (*folder).get_name(), cloudapi::vfs::provider::NameTaken::MustBeFree));
        ASSERT_TRUE(moved) << name << ": " << moved.error().display();
    }
    // Looking at both ends tells a move from a copy: a copy would fill the target but leave the
    // source folder full.
    EXPECT_TRUE(list_names(s, *from).empty());
    auto listed = list_names(s, *to);
    std::sort(listed.begin(), listed.end());
    auto expected = nasty_names();
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(listed, expected);
}

void check_delete(const ConformanceTarget& target) {
    if (declares(target, "create_folder")) GTEST_SKIP() << "create_folder is unsupported";
    const ConformanceSetup setup = target.setup();
    auto& s = *setup.storage;
    // Holds the entries by value, in the form the batch delete is given.
    std::vector<Entry> doomed;
    for (const auto& name : nasty_names()) {
        if (const auto folder = make_folder(s, *setup.workdir, name)) doomed.push_back(*folder);
    }
    // A bystander that no delete names; it shows that the calls remove only what they were asked
    // to.
    const auto kept = make_folder(s, *setup.workdir, "kept");
    ASSERT_TRUE(kept);
    // One entry goes through the single delete and the rest through the batch: with all 11 names
    // created, that is 1 and 10. It is taken out of the list so that the batch does not name an
    // entry already gone.
    const Entry first = doomed.front();
    doomed.erase(doomed.begin());
    auto deleted = block_on(s.delete_entry(first, false));
    ASSERT_TRUE(deleted) << deleted.error().display();
    deleted = block_on(s.delete_entries(doomed, false));
    ASSERT_TRUE(deleted) << deleted.error().display();
    EXPECT_EQ(list_names(s, *setup.workdir), std::vector<std::string>{"kept"});
}

void check_unsupported_slots(const ConformanceTarget& target) {
    const ConformanceSetup setup = target.setup();
    for (const auto& slot : target.unsupported) {
        const auto& known = checkable_slots();
        // Checked before the call, so an unknown name is reported as a gap in the suite and not as
        // a wrong answer from the storage.
        if (std::find(known.begin(), known.end(), slot) == known.end()) {
            ADD_FAILURE() << "the suite cannot check the slot " << slot;
            continue;
        }
        const auto error = call_slot(slot, *setup.storage, *setup.workdir);
        // Must be fatal, as the next line dereferences the error. A slot that succeeds therefore
        // ends the check, while a wrong error kind lets the remaining slots run.
        ASSERT_TRUE(error.has_value()) << slot << " succeeded";
        EXPECT_EQ(error->kind(), ErrorKind::Unsupported) << slot << ": " << error->display();
    }
}

// GoogleTest appends this to the test's name, so targets given to one instantiation need different
// names.
std::string conformance_test_name(const ::testing::TestParamInfo<ConformanceTarget>& info) {
    return info.param.name;
}

}  // namespace cloudapi::testing
