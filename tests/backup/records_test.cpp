// The two backup files: defaults for keys an older file lacks, the variant
// forms that decode and those that do not, and the exact text written.
#include <gtest/gtest.h>

#include "jobs/backup/records.hpp"

namespace cloudapi::jobs::backup {

using cloudapi::kit::ErrorKind;
using cloudapi::kit::FileTime;
using cloudapi::kit::kFileTimeTicksPerSecond;
using cloudapi::kit::kUnixEpochFileTime;

namespace {

// Returns the text of a one-element backup array. The arguments are pasted in as raw JSON: string
// values need their own quotes, and extra follows the last value directly, so it must start with a
// comma. The first destination has a null finish time and the second lacks the key, which covers
// both forms.
std::string backup_json(const std::string& extra, const std::string& delete_rule = "\"Keep\"",
                        const std::string& rule = "{\"Extensions\": [\"txt\", \"doc\"]}") {
    return R"([{"source": "/local/src", "destinations": [{"path": "/d1", "is_enabled": true,
      "last_finish_time": null}, {"path": "/d2", "is_enabled": false}],
      "file_replace_rule": "KeepVersion", "file_delete_rule": )" +
           delete_rule + R"(, "filename_rules": [{"rule": )" + rule +
           R"(, "is_blacklist": false, "is_enabled": true}],
      "is_enabled": true, "file_system_watch_enabled": false, "force_walk_through_on_start": false,
      "walk_through_interval": 60)" +
           extra + "}]";
}

TEST(BackupRecords, AnOlderFileLoadsWithDefaultsAndIsSavedWithEveryKey) {
    // With nothing extra, the text lacks the schedule keys, the completion rule and
    // apply_to_folder, so the checks below see the defaults.
    auto loaded = parse_backup_config(backup_json(""));
    ASSERT_TRUE(loaded) << loaded.error().display();
    ASSERT_EQ(loaded->size(), 1u);
    const Backup& backup = loaded->front();
    EXPECT_TRUE(backup.time_schedules.empty());
    EXPECT_FALSE(backup.time_schedules_enabled);
    EXPECT_EQ(backup.file_completion_rule, FileCompletionRule::None);
    EXPECT_FALSE(backup.filename_rules.front().apply_to_folder);
    EXPECT_EQ(backup.filename_rules.front().rule.names, (std::vector<std::string>{"txt", "doc"}));
    ASSERT_EQ(backup.destinations.size(), 2u);
    // A null finish time and a missing one both decode to no value.
    EXPECT_FALSE(backup.destinations[0].last_finish_time);
    EXPECT_FALSE(backup.destinations[1].last_finish_time);

    auto saved = format_backup_config(*loaded);
    ASSERT_TRUE(saved);
    // The searched texts include the space after the colon, so they pin the written layout as well
    // as the keys.
    for (const char* key : {"\"time_schedules\": []", "\"time_schedules_enabled\": false",
                            "\"file_completion_rule\": \"None\"", "\"apply_to_folder\": false",
                            "\"last_finish_time\": null"}) {
        EXPECT_NE(saved->find(key), std::string::npos) << key << "\n" << *saved;
    }
    auto again = parse_backup_config(*saved);
    ASSERT_TRUE(again);
    // Loading the saved text must give back equal settings, so filling in the defaults changes
    // nothing on a second pass.
    EXPECT_EQ(*again, *loaded);
}

TEST(BackupRecords, DecodingAcceptsAndRefusesTheseForms) {
    struct Case {
        const char* name;
        std::string text;
        bool decodes;
    };
    // A variant without data may be a bare string or an object with a null value, while one that
    // carries data, such as Extensions, is refused as a bare string. Unknown keys are ignored, but
    // a repeated one is an error: is_enabled is already in the base text. The last two cases are
    // written out in full because backup_json always supplies the interval and the destinations.
    const std::vector<Case> cases = {
        {"unknown delete rule", backup_json("", "\"None\""), false},
        {"delete rule as an object", backup_json("", "{\"Delete\": null}"), true},
        {"rule kind as a bare string", backup_json("", "\"Keep\"", "\"Extensions\""), false},
        {"regex rule", backup_json("", "\"Keep\"", "{\"FileNameRegex\": \"^a\"}"), true},
        {"size rule with a negative size", backup_json("", "\"Keep\"", "{\"MinSize\": -1}"), false},
        {"unknown key", backup_json(", \"colour\": 3"), true},
        {"key given twice", backup_json(", \"is_enabled\": true"), false},
        {"not an array", "{}", false},
        {"text after the array", "[] x", false},
        {"fractional interval", R"([{"source": "/s", "destinations": [], "file_replace_rule": "Skip",
            "file_delete_rule": "Keep", "filename_rules": [], "is_enabled": true,
            "file_system_watch_enabled": false, "force_walk_through_on_start": false,
            "walk_through_interval": 1.5}])",
         false},
        {"missing destinations", R"([{"source": "/s", "file_replace_rule": "Skip",
            "file_delete_rule": "Keep", "filename_rules": [], "is_enabled": true,
            "file_system_watch_enabled": false, "force_walk_through_on_start": false,
            "walk_through_interval": 1}])",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto parsed = parse_backup_config(c.text);
        // error() is read only when parsing failed, since a successful result holds no error.
        EXPECT_EQ(parsed.has_value(), c.decodes) << (parsed ? "" : parsed.error().display());
        if (!parsed) {
            EXPECT_EQ(parsed.error().kind(), ErrorKind::InvalidJsonString);
        }
    }
}

// An empty day list and null are different settings and must not collapse into one: the first
// decodes to a list without entries, the second to no list at all. Hour 24 also decodes unchanged,
// so the parser does not check the range.
TEST(BackupRecords, SchedulesKeepEveryDayApartFromNoDay) {
    auto parsed = parse_backup_config(backup_json(R"(, "time_schedules": [
        {"hour": 10, "minute": 0, "second": 0, "days_of_week": [], "is_enabled": true},
        {"hour": 24, "minute": 0, "second": 0, "days_of_week": null, "is_enabled": true}],
        "time_schedules_enabled": true)"));
    ASSERT_TRUE(parsed) << parsed.error().display();
    const auto& schedules = parsed->front().time_schedules;
    ASSERT_EQ(schedules.size(), 2u);
    // Asserted first because the next line dereferences the optional.
    ASSERT_TRUE(schedules[0].days_of_week);
    EXPECT_TRUE(schedules[0].days_of_week->empty());
    EXPECT_FALSE(schedules[1].days_of_week);
    EXPECT_EQ(schedules[1].hour, 24u);
}

TEST(BackupRecords, BytesThatAreNotUtf8StillDecode) {
    std::string text = backup_json("");
    // Ten characters give way to nine bytes, the last of which, 0xFF, can never occur in UTF-8.
    // The first match is the value of source, so the rest of the text stays intact.
    text.replace(text.find("/local/src"), 10, "/local/s\xff");
    auto parsed = parse_backup_config(text);
    ASSERT_TRUE(parsed) << parsed.error().display();
    // The bad byte is replaced by U+FFFD, three bytes in UTF-8, so the decoded path no longer
    // equals the bytes in the file.
    EXPECT_EQ(parsed->front().source, "/local/s\xEF\xBF\xBD");
}

TEST(BackupRecords, StatusFileTextAndItsFailures) {
    EXPECT_EQ(*format_running_status({}), "[]");
    EXPECT_EQ(*format_backup_config({}), "[]");
    // One second and five ticks past the Unix epoch. A tick is 100 ns, so the text must show 1
    // second and 500 nanoseconds.
    const FileTime time = kUnixEpochFileTime + kFileTimeTicksPerSecond + 5;
    // The three empty members at the end must leave no keys in the text, as the exact comparison
    // below shows.
    const std::vector<BackupRunningStatus> statuses{{"/s", {{"/d", time}, {"/e", std::nullopt}}, {}, {}, {}}};
    auto text = format_running_status(statuses);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text,
              "[\n  {\n    \"source\": \"/s\",\n    \"destinations\": [\n      {\n        \"path\": \"/d\",\n"
              "        \"last_finish_time\": {\n          \"secs_since_epoch\": 1,\n"
              "          \"nanos_since_epoch\": 500\n        }\n      },\n      {\n        \"path\": \"/e\",\n"
              "        \"last_finish_time\": null\n      }\n    ]\n  }\n]");
    auto back = parse_running_status(*text);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, statuses);

    // A finish time one tick before the Unix epoch cannot be written: formatting fails with an
    // empty message instead of storing a wrong time.
    auto early = format_running_status({{"/s", {{"/d", kUnixEpochFileTime - 1}}, {}, {}, {}}});
    ASSERT_FALSE(early);
    EXPECT_EQ(early.error().kind(), ErrorKind::InvalidJsonString);
    EXPECT_EQ(early.error().message(), "");

    auto damaged = parse_running_status("[{\"source\": 1}]");
    ASSERT_FALSE(damaged);
    EXPECT_EQ(damaged.error().kind(), ErrorKind::InvalidJsonString);
    // On a parse failure the message is the input text itself, not a description of the problem.
    EXPECT_EQ(damaged.error().message(), "[{\"source\": 1}]");
}

// Fills the three optional collections of a status, writes it and reads it back; equality of the
// complete record then covers the keys, the paths and the order of the pending changes.
TEST(BackupRecords, StatusFileKeepsCopyRecordsPendingChangesAndCopiesThatGaveUp) {
    BackupRunningStatus status{"/s", {{"/d", std::nullopt}}, {}, {}, {}};
    status.copied["/d/a.txt"] = CopiedFrom{5, kUnixEpochFileTime + 7};
    // A zero size with a zero time is a real record and must survive, not read back as absent.
    status.copied["/d/sub/b.txt"] = CopiedFrom{0, 0};
    // A delete uses only the first path, while the rename below needs both.
    status.pending.push_back({PendingChange::Kind::Delete, "/d/gone.txt", {}});
    status.pending.push_back({PendingChange::Kind::Rename, "/d/old.txt", "/d/new.txt"});
    status.failed_copies["/d/shut/first.txt"] = "backup copy of /s/shut/first.txt to /d/shut/first.txt failed";
    auto text = format_running_status({status});
    ASSERT_TRUE(text);
    for (const char* key : {"\"copied\"", "\"pending_changes\"", "\"Rename\"", "\"/d/sub/b.txt\"", "\"failed_copies\""}) {
        EXPECT_NE(text->find(key), std::string::npos) << key << "\n" << *text;
    }
    auto back = parse_running_status(*text);
    ASSERT_TRUE(back) << back.error().display();
    ASSERT_EQ(back->size(), 1u);
    EXPECT_EQ(back->front(), status);

    // A file written before these records existed has none of them.
    auto older = parse_running_status(R"([{"source": "/s", "destinations": [{"path": "/d"}]}])");
    ASSERT_TRUE(older);
    EXPECT_TRUE(older->front().copied.empty());
    EXPECT_TRUE(older->front().pending.empty());
    EXPECT_TRUE(older->front().failed_copies.empty());

    // Each text breaks one collection: a copy record without its time, an unknown change kind, and
    // a number where the failure text belongs. One bad entry makes the entire file fail to parse.
    for (const char* damaged : {R"([{"source": "/s", "destinations": [], "copied": {"/d/a": {"size": 1}}}])",
                                R"([{"source": "/s", "destinations": [], "pending_changes": [{"kind": "Move", "path": "/d"}]}])",
                                R"([{"source": "/s", "destinations": [], "failed_copies": {"/d/a": 1}}])"}) {
        EXPECT_FALSE(parse_running_status(damaged)) << damaged;
    }
}

TEST(BackupRecords, StatusListFollowsTheSettings) {
    Backup backup;
    backup.source = "/s";
    // The second destination is disabled but still gets a status entry; only the path and the
    // finish time carry over, in the order of the settings.
    backup.destinations = {{"/d1", true, 7}, {"/d2", false, std::nullopt}};
    const auto statuses = running_status_from_config({backup});
    ASSERT_EQ(statuses.size(), 1u);
    EXPECT_EQ(statuses[0].source, "/s");
    EXPECT_EQ(statuses[0].destinations,
              (std::vector<DestinationRunningStatus>{{"/d1", 7}, {"/d2", std::nullopt}}));
}

}  // namespace
}  // namespace cloudapi::jobs::backup
