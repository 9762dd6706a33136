// The per-account event state file: its compact form, what loads accept,
// updates that keep the other field, refused uids, damaged files set aside
// instead of refusing every later update, and unreadable ones left alone.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "storages/api115/events/state_file.hpp"
#include "kit/runtime.hpp"
#include "kit/task_handle.hpp"
#include "support/text_files.hpp"

namespace cloudapi::testing {

using cloudapi::kit::ErrorKind;
using cloudapi::kit::Task;
using cloudapi::kit::block_on;
using cloudapi::kit::main_runtime;
using cloudapi::kit::spawn_task;

namespace {

using storages::api115::events::LocalData;
using storages::api115::events::load_local_data;
using storages::api115::events::parse_local_data;
using storages::api115::events::save_last_check_event_time;
using storages::api115::events::save_state_file;
using storages::api115::events::serialize_local_data;
using storages::api115::events::state_file_path;

// Gives each test an account of its own with no state file, so the tests do not see each other's
// data.
class StateFile : public ::testing::Test {
protected:
    void SetUp() override {
        // The uids run 100000, 100001 and so on, all digits as the state file code demands. The
        // counter starts over with each run of the program, so a file left by an earlier run could
        // have the same name and is removed first.
        uid = std::to_string(100000 + counter++);
        std::filesystem::remove(state_file_path(uid));
    }
    LocalData load() { return block_on(load_local_data(uid)); }

    static inline int counter = 0;
    std::string uid;
};

TEST(StateFileForm, ParsesAndWrites) {
    // No value in parsed means that the text is refused; LocalData{} means that it is accepted and
    // holds the defaults.
    struct Case {
        std::string text;
        std::optional<LocalData> parsed;
    };
    // A missing key, a null time and an unknown key are accepted, but a known key with the wrong
    // type or given twice is not. The time may be as large as 18446744073709551615, the top of the
    // unsigned 64-bit range; one more is refused, not wrapped.
    const std::vector<Case> cases = {
        {R"({"last_check_event_time":123,"listen_cloud_events":true})", LocalData{123, true}},
        {R"( { "listen_cloud_events" : false , "last_check_event_time" : 18446744073709551615 } )",
         LocalData{18446744073709551615ULL, false}},
        {R"({"listen_cloud_events":true})", LocalData{std::nullopt, true}},
        {R"({"last_check_event_time":null})", LocalData{}},
        {R"({"other":[1,2],"listen_cloud_events":true})", LocalData{std::nullopt, true}},
        {"{}", LocalData{}},
        {R"({"last_check_event_time":-5})", std::nullopt},
        {R"({"last_check_event_time":1.5})", std::nullopt},
        {R"({"last_check_event_time":"5"})", std::nullopt},
        {R"({"last_check_event_time":18446744073709551616})", std::nullopt},
        {R"({"listen_cloud_events":1})", std::nullopt},
        {R"({"listen_cloud_events":true,"listen_cloud_events":false})", std::nullopt},
        {R"({"listen_cloud_events":true} x)", std::nullopt},
        {"[]", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        auto parsed = parse_local_data(c.text);
        if (c.parsed) {
            ASSERT_TRUE(parsed) << c.text;
            EXPECT_EQ(*parsed, *c.parsed) << c.text;
        } else {
            ASSERT_FALSE(parsed) << c.text;
            EXPECT_EQ(parsed.error().kind(), ErrorKind::InvalidJsonString);
            // The error carries the refused text itself, unchanged.
            EXPECT_EQ(parsed.error().message(), c.text);
        }
    }
    EXPECT_EQ(serialize_local_data(LocalData{123, true}), R"({"last_check_event_time":123,"listen_cloud_events":true})");
    // A time that is not set is left out, not written as null, while the flag is written even when
    // it is false.
    EXPECT_EQ(serialize_local_data(LocalData{}), R"({"listen_cloud_events":false})");
}

TEST_F(StateFile, UpdatesKeepTheOtherFieldAndDropUnknownKeys) {
    // No file exists yet: loading that is no error and gives the defaults.
    EXPECT_EQ(load(), LocalData{});
    ASSERT_TRUE(block_on(save_state_file(uid, true)));
    EXPECT_EQ(read_file(state_file_path(uid)), R"({"listen_cloud_events":true})");
    EXPECT_EQ(load(), (LocalData{std::nullopt, true}));

    ASSERT_TRUE(block_on(save_last_check_event_time(uid, 123)));
    EXPECT_EQ(read_file(state_file_path(uid)), R"({"last_check_event_time":123,"listen_cloud_events":true})");

    // Written by hand to hold a key the program does not know. Loading skips it, and the next save
    // writes just the two known fields, so the extra key is gone while the time 7 survives.
    write_file(state_file_path(uid), R"({"extra":"x","last_check_event_time":7,"listen_cloud_events":true})");
    EXPECT_EQ(load(), (LocalData{7, true}));
    ASSERT_TRUE(block_on(save_state_file(uid, false)));
    EXPECT_EQ(read_file(state_file_path(uid)), R"({"last_check_event_time":7,"listen_cloud_events":false})");
}

TEST_F(StateFile, ADamagedFileLoadsAsDefaultsAndIsSetAsideOnUpdate) {
    // Written half way, or by hand: the file once refused every update, so
    // the read point could never be stored again.
    for (const std::string& damaged : {std::string(R"({"last_check_event_time":-5})"),
                                      std::string(R"({"last_check_event_ti)"), std::string("\xff\xfe")}) {
        // Both files are cleared each round, so a ".bad" file found below was made from this
        // round's content.
        std::filesystem::remove(state_file_path(uid));
        std::filesystem::remove(state_file_path(uid).string() + ".bad");
        write_file(state_file_path(uid), damaged);
        EXPECT_EQ(load(), LocalData{});
        auto saved = block_on(save_last_check_event_time(uid, 99));
        ASSERT_TRUE(saved) << saved.error().display();
        // The update starts from the defaults, hence the flag false next to the new time 99.
        EXPECT_EQ(read_file(state_file_path(uid)), R"({"last_check_event_time":99,"listen_cloud_events":false})");
        // The old bytes are kept exactly, even the two that are not valid UTF-8.
        EXPECT_EQ(read_file(state_file_path(uid).string() + ".bad"), damaged);
    }
}

TEST_F(StateFile, AFileThatCannotBeReadIsLeftAlone) {
    // Reading fails (here: a folder where the file would be), so nothing
    // says the content is damaged: the update fails and nothing is moved.
    std::filesystem::create_directory(state_file_path(uid));
    // The file inside gives the test something to check afterwards, and it keeps the folder from
    // being empty, since an empty one could be deleted by a plain remove.
    write_file(state_file_path(uid) / "kept", "x");
    auto saved = block_on(save_last_check_event_time(uid, 99));
    ASSERT_FALSE(saved);
    // The kind tells the two failures apart: Io means that the content was never seen, whereas
    // damaged content is set aside and the save succeeds.
    EXPECT_EQ(saved.error().kind(), ErrorKind::Io);
    EXPECT_FALSE(std::filesystem::exists(state_file_path(uid).string() + ".bad"));
    EXPECT_EQ(read_file(state_file_path(uid) / "kept"), "x");
    // SetUp's plain remove throws on a folder with content, so leaving it would break a later run
    // that gets the same uid.
    std::filesystem::remove_all(state_file_path(uid));
}

TEST_F(StateFile, OnlyAnAllDigitUidNamesAFile) {
    // The cases cover no characters at all, path separators, and a digit followed by a letter, so
    // checking just the first character would not do.
    for (const std::string& bad : {std::string(""), std::string("../x"), std::string("12/3"), std::string("1a")}) {
        auto saved = block_on(save_state_file(bad, true));
        ASSERT_FALSE(saved) << bad;
        EXPECT_EQ(saved.error().kind(), ErrorKind::InvalidData);
        // Loading reports no error for a bad uid; it gives the defaults, as for a missing file.
        // Only saving tells the caller that the uid was refused.
        EXPECT_EQ(block_on(load_local_data(bad)), LocalData{});
    }
    EXPECT_FALSE(std::filesystem::exists(state_file_path("").parent_path() / "x.json"));
}

TEST_F(StateFile, ConcurrentUpdatesOfOneFileKeepBothChanges) {
    // A poll saving its time while a start saves the flag: each change once
    // could undo the other.
    for (int round = 0; round < 20; ++round) {
        std::filesystem::remove(state_file_path(uid));
        // The lambda captures nothing and takes its arguments by value, so they live in the
        // coroutine's own frame while it waits. Both tasks are spawned before the first join;
        // joining one before spawning the other would run them in turn and test nothing.
        auto both = [](std::string id, std::uint64_t seconds) -> Task<void> {
            auto time = save_last_check_event_time(id, seconds);
            auto flag = save_state_file(id, true);
            auto handle_a = spawn_task(main_runtime(), std::move(time));
            auto handle_b = spawn_task(main_runtime(), std::move(flag));
            (void)co_await handle_a.join();
            (void)co_await handle_b.join();
        };
        block_on(both(uid, 500 + round));
        EXPECT_EQ(load(), (LocalData{500 + static_cast<std::uint64_t>(round), true}));
    }
}

}  // namespace
}  // namespace cloudapi::testing
