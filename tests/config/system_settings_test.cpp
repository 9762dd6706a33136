/*
 * Tests how the settings record is read from JSON, written back and kept together with its file.
 * The reader and the writer are run on plain strings first, with to_text() and required_keys()
 * supplying the texts. The SettingsFile tests then use the process-wide record:
 * load_system_settings fills it from the file, update_system_settings changes it, the getters read
 * it, and save_system_settings writes it out. Because that record outlives a single test, the
 * fixture resets it along with the file. The host name is put into the environment during static
 * initialization, since the default device name comes from it and the expected texts contain it.
 */
#include "settings/system_settings.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "kit/data_dir.hpp"
#include "settings/log_levels.hpp"
#include "support/text_files.hpp"
#include "platform/computer_name.hpp"

#include <unistd.h>

namespace cloudapi {

using cloudapi::kit::ErrorKind;
using cloudapi::kit::get_data_dir;
using cloudapi::settings::LogLevel;
using cloudapi::settings::SystemSettings;
using cloudapi::settings::UpdateChannel;
using cloudapi::settings::get_backup_log_level;
using cloudapi::settings::get_file_log_level;
using cloudapi::settings::get_sync_with_cloud;
using cloudapi::settings::get_system_settings;
using cloudapi::settings::get_terminal_log_level;
using cloudapi::settings::host_name;
using cloudapi::settings::initial_system_settings;
using cloudapi::settings::load_system_settings;
using cloudapi::settings::log_level_from_name;
using cloudapi::settings::log_level_name;
using cloudapi::settings::parse_system_settings;
using cloudapi::settings::save_system_settings;
using cloudapi::settings::settings_log_levels;
using cloudapi::settings::system_settings_path;
using cloudapi::settings::update_channel_from_name;
using cloudapi::settings::update_channel_name;
using cloudapi::settings::update_system_settings;
using cloudapi::settings::write_system_settings_json;

namespace {

// Set before anything reads the environment, so that the host name (and with
// it the device name of a new settings file) is known to the tests.
const bool kHostNameSet = [] {
    ::setenv("HOSTNAME", "tavrin-test-host", 1);
    // The value only gives the initializer something to store. The last argument of setenv, 1,
    // replaces a HOSTNAME that is already set, so the tests see the same name on any machine.
    return true;
}();

using cloudapi::testing::read_file;
using cloudapi::testing::write_file;

// Builds the smallest text the reader accepts and puts `extra` before the closing brace, so
// `extra` has to begin with a comma. The three values equal those of the initial record, which
// lets a test compare the result with initial_system_settings().
std::string required_keys(std::string extra = {}) {
    return R"({"dir_cache_ttl_secs": 40, "max_preprocess_tasks": 2, "max_process_tasks": 2)" +
           extra + "}";
}

std::string to_text(const SystemSettings& settings) {
    std::string out;
    auto written = write_system_settings_json(settings, out);
    // EXPECT and not ASSERT, because a fatal assertion cannot stand in a function that returns a
    // value. After a failure the caller goes on with whatever is in `out`.
    EXPECT_TRUE(written.has_value()) << (written ? "" : written.error().display());
    return out;
}

TEST(HostName, ComesFromTheEnvironmentVariable) {
    ASSERT_TRUE(kHostNameSet);
    EXPECT_EQ(host_name(), "tavrin-test-host");
}

TEST(HostName, SystemNameIsTheKernelsHostName) {
    // Asks the system and not the environment, so the HOSTNAME set above must have no influence on
    // the result.
    auto name = platform::physical_dns_host_name();
    ASSERT_TRUE(name.has_value());
    // Zeroed, and passed with one byte less than its size, so the text is terminated even if
    // gethostname cuts a long name without adding the zero.
    char buffer[256] = {};
    ASSERT_EQ(::gethostname(buffer, sizeof buffer - 1), 0);
    EXPECT_EQ(*name, buffer);
}

TEST(LogLevelNames, RoundTripAndAreCaseSensitive) {
    for (auto level : {LogLevel::Trace, LogLevel::Debug, LogLevel::Info, LogLevel::Warn,
                       LogLevel::Error}) {
        // Goes from value to name and back, so two levels sharing a name or a name missing from
        // one direction would show.
        EXPECT_EQ(log_level_from_name(log_level_name(level)), level);
    }
    for (auto channel : {UpdateChannel::Release, UpdateChannel::Beta, UpdateChannel::Alpha}) {
        EXPECT_EQ(update_channel_from_name(update_channel_name(channel)), channel);
    }
    // The accepted spellings begin with a capital letter, as in "Info" and "Release"; other
    // spellings give no value rather than a default.
    EXPECT_FALSE(log_level_from_name("info"));
    EXPECT_FALSE(update_channel_from_name("release"));
}

// ---- reader -------------------------------------------------------------------

struct SettingsReadCase {
    const char* name;
    // The complete JSON text. For a rejected row it is also the expected error message, so the
    // rows need no separate field for one.
    std::string text;
    // Empty when the text must be rejected.
    std::function<void(const SystemSettings&)> check;
};

// Runs the reader on a table of texts. Rows with a check must parse and pass it; rows with nullptr
// must be rejected, all with the same kind of error.
TEST(ParseSystemSettings, Table) {
    const std::vector<SettingsReadCase> cases = {
        {"only the required keys", required_keys(),
         [](const SystemSettings& s) {
             // Starts from the record of a new file and changes the single member whose default
             // differs between a new file and a missing key.
             SystemSettings expected = initial_system_settings();
             expected.upload_delay_secs = 5;  // a missing key gets 5, a new file 10
             EXPECT_EQ(s, expected);
         }},
        {"white space around the object", " \t\r\n" + required_keys() + "\n\t \r\n",
         [](const SystemSettings&) {}},
        {"missing max_process_tasks",
         R"({"dir_cache_ttl_secs": 40, "max_preprocess_tasks": 2})", nullptr},
        {"missing dir_cache_ttl_secs",
         R"({"max_process_tasks": 2, "max_preprocess_tasks": 2})", nullptr},
        {"negative integer", R"({"dir_cache_ttl_secs": -1, "max_preprocess_tasks": 2, "max_process_tasks": 2})", nullptr},
        {"integer with a fraction", R"({"dir_cache_ttl_secs": 40.0, "max_preprocess_tasks": 2, "max_process_tasks": 2})", nullptr},
        {"integer with an exponent", R"({"dir_cache_ttl_secs": 4e1, "max_preprocess_tasks": 2, "max_process_tasks": 2})", nullptr},
        {"integer as a string", R"({"dir_cache_ttl_secs": "40", "max_preprocess_tasks": 2, "max_process_tasks": 2})", nullptr},
        {"required key null", R"({"dir_cache_ttl_secs": null, "max_preprocess_tasks": 2, "max_process_tasks": 2})", nullptr},
        {"largest u64", R"({"dir_cache_ttl_secs": 18446744073709551615, "max_preprocess_tasks": 2, "max_process_tasks": 2})",
         [](const SystemSettings& s) {
             // 18446744073709551615 is 2^64 - 1 and has to come through exactly, which a detour
             // through a double would not allow. The next row, one higher, is refused.
             EXPECT_EQ(s.dir_cache_ttl_secs, std::numeric_limits<std::uint64_t>::max());
         }},
        {"beyond u64", R"({"dir_cache_ttl_secs": 18446744073709551616, "max_preprocess_tasks": 2, "max_process_tasks": 2})", nullptr},
        {"duplicate key", R"({"dir_cache_ttl_secs": 40, "dir_cache_ttl_secs": 41, "max_preprocess_tasks": 2, "max_process_tasks": 2})", nullptr},
        {"duplicate unknown key", required_keys(R"(, "x": 1, "x": 2)"), nullptr},
        {"trailing text", required_keys() + " {}", nullptr},
        {"trailing comma text", required_keys() + ",", nullptr},
        {"not an object", "[40, 2, 2]", nullptr},
        {"empty text", "", nullptr},
        {"unknown keys of any kind", required_keys(R"(, "future": [1, {"a": null}], "other": {"b": "c"})"),
         [](const SystemSettings&) {}},
        {"enum as a name", required_keys(R"(, "update_channel": "Beta", "file_log_level": "Trace", "backup_log_level": "Warn", "terminal_log_level": "Debug")"),
         [](const SystemSettings& s) {
             // Four members with four different names, so a value stored in the wrong member would
             // be noticed.
             EXPECT_EQ(s.update_channel, UpdateChannel::Beta);
             EXPECT_EQ(s.file_log_level, LogLevel::Trace);
             EXPECT_EQ(s.backup_log_level, LogLevel::Warn);
             EXPECT_EQ(s.terminal_log_level, LogLevel::Debug);
         }},
        {"enum as an object with a null value", required_keys(R"(, "update_channel": {"Alpha": null}, "terminal_log_level": {"Info": null})"),
         [](const SystemSettings& s) {
             // A name may also be written as an object with that name as its only key and null as
             // its value. The rows below refuse another value and a second key.
             EXPECT_EQ(s.update_channel, UpdateChannel::Alpha);
             EXPECT_EQ(s.terminal_log_level, LogLevel::Info);
         }},
        {"enum in lower case", required_keys(R"(, "update_channel": "release")"), nullptr},
        {"enum object with a value", required_keys(R"(, "update_channel": {"Beta": 1})"), nullptr},
        {"enum object with two names", required_keys(R"(, "file_log_level": {"Info": null, "Warn": null})"), nullptr},
        {"enum as a number", required_keys(R"(, "file_log_level": 2)"), nullptr},
        {"enum null", required_keys(R"(, "file_log_level": null)"), nullptr},
        {"optional members null mean absent", required_keys(R"(, "save_hash_file": null, "run_after_start": null)"),
         [](const SystemSettings& s) {
             // For optional members null means the same as leaving the key out. Required keys,
             // texts and enums refuse null, as other rows show.
             EXPECT_FALSE(s.save_hash_file.has_value());
             EXPECT_FALSE(s.run_after_start.has_value());
         }},
        {"optional members present", required_keys(R"(, "save_hash_file": false, "run_after_start": "echo hi")"),
         [](const SystemSettings& s) {
             // Compares with a present false: an optional without a value would not be equal to
             // it, so "off" and "not set" stay apart.
             EXPECT_EQ(s.save_hash_file, false);
             EXPECT_EQ(s.run_after_start, "echo hi");
         }},
        {"optional boolean of the wrong kind", required_keys(R"(, "save_hash_file": "true")"), nullptr},
        {"text null", required_keys(R"(, "device_name": null)"), nullptr},
        {"boolean as a number", required_keys(R"(, "sync_with_cloud": 1)"), nullptr},
        {"list of texts", required_keys(R"(, "process_black_list": ["a.exe", "b"], "upload_ignored_extensions": [])"),
         [](const SystemSettings& s) {
             EXPECT_EQ(s.process_black_list, (std::vector<std::string>{"a.exe", "b"}));
             EXPECT_TRUE(s.upload_ignored_extensions.empty());
         }},
        {"list with a number", required_keys(R"(, "process_black_list": ["a", 1])"), nullptr},
        {"float fields take any number", required_keys(R"(, "max_download_speed_kbyps": 5, "max_upload_speed_kbyps": -1.5e2)"),
         [](const SystemSettings& s) {
             // An integer is accepted for a floating point member, and an exponent too: -1.5e2 is
             // -150. The reader does not refuse a negative limit, so code using it has to expect
             // one.
             EXPECT_EQ(s.max_download_speed_kbyps, 5.0);
             EXPECT_EQ(s.max_upload_speed_kbyps, -150.0);
         }},
        {"float saved as null reads as no limit", required_keys(R"(, "max_download_speed_kbyps": null)"),
         [](const SystemSettings& s) { EXPECT_EQ(s.max_download_speed_kbyps, 0.0); }},
        {"float as a string", required_keys(R"(, "max_upload_speed_kbyps": "1")"), nullptr},
        {"paths and texts", required_keys(R"(, "temp_file_location": "/x/tmp", "dir_cache_persistence_location": "/y", "device_name": "box", "default_115_client_platform_string": "mac")"),
         [](const SystemSettings& s) {
             EXPECT_EQ(s.temp_file_location, "/x/tmp");
             EXPECT_EQ(s.dir_cache_persistence_location, "/y");
             EXPECT_EQ(s.device_name, "box");
             // Taken over as plain text, although the initial record has "linux" here.
             EXPECT_EQ(s.default_115_client_platform_string, "mac");
         }},
        {"keys match exactly", required_keys(R"(, "Device_Name": "box")"),
         [](const SystemSettings& s) { EXPECT_EQ(s.device_name, host_name()); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto parsed = parse_system_settings(c.text);
        // An empty function stands for a row that must be rejected.
        if (c.check) {
            ASSERT_TRUE(parsed.has_value()) << parsed.error().display();
            c.check(*parsed);
        } else {
            ASSERT_FALSE(parsed.has_value());
            EXPECT_EQ(parsed.error().kind(), ErrorKind::InvalidJsonString);
            // The error carries the entire input as its message, not a description of what was
            // wrong with it.
            EXPECT_EQ(parsed.error().message(), c.text);
        }
    }
}

// ---- writer -------------------------------------------------------------------

TEST(WriteSystemSettingsJson, InitialRecordExactText) {
    // Two members of the expected text are paths below the data folder, so they are put in at run
    // time. They go in without JSON escapes, so the comparison needs a data folder whose path
    // contains no quote, backslash or control character.
    const auto data_dir = get_data_dir();
    const std::string expected =
        "{\n"
        "  \"dir_cache_ttl_secs\": 40,\n"
        "  \"max_preprocess_tasks\": 2,\n"
        "  \"max_process_tasks\": 2,\n"
        "  \"read_downloader_timeout_secs\": 30,\n"
        "  \"temp_file_location\": \"" + (data_dir / "temp").string() + "\",\n"
        "  \"sync_with_cloud\": false,\n"
        "  \"overwrite_old_cloud_data\": false,\n"
        "  \"upload_delay_secs\": 10,\n"
        "  \"process_black_list\": [],\n"
        "  \"max_download_speed_kbyps\": 0.0,\n"
        "  \"max_upload_speed_kbyps\": 0.0,\n"
        "  \"default_115_client_platform_string\": \"linux\",\n"
        "  \"upload_ignored_extensions\": [],\n"
        "  \"update_channel\": \"Release\",\n"
        "  \"file_log_level\": \"Error\",\n"
        "  \"backup_log_level\": \"Info\",\n"
        "  \"terminal_log_level\": \"Error\",\n"
        "  \"device_name\": \"tavrin-test-host\",\n"
        "  \"dir_cache_persistence\": false,\n"
        "  \"dir_cache_persistence_location\": \"" + data_dir.string() + "\"\n"
        "}";
    // The two optional members, save_hash_file and run_after_start, are missing from the text
    // because they have no value. A limit of zero is written as 0.0, empty lists stay on one line,
    // and no line break follows the closing brace.
    EXPECT_EQ(to_text(initial_system_settings()), expected);
}

TEST(WriteSystemSettingsJson, OptionalMembersListsAndEscapes) {
    SystemSettings settings = initial_system_settings();
    // Fixed paths make the expected text independent of the data folder.
    settings.temp_file_location = "/t";
    settings.dir_cache_persistence_location = "/d";
    settings.save_hash_file = true;
    settings.run_after_start = "run \"x\"";
    settings.device_name = "a\\b\tc\x01 ü";
    // A list with elements is spread over several lines, one element on each, while
    // upload_ignored_extensions stays empty and appears as [] in the same text.
    settings.process_black_list = {"one", "two"};
    settings.max_upload_speed_kbyps = 1.5;
    // Too large to be written out in digits sensibly; it appears as 1e+300 and has to read back as
    // the same value.
    settings.max_download_speed_kbyps = 1e300;
    settings.update_channel = UpdateChannel::Alpha;
    const std::string text = to_text(settings);
    const std::string expected =
        "{\n"
        "  \"dir_cache_ttl_secs\": 40,\n"
        "  \"max_preprocess_tasks\": 2,\n"
        "  \"max_process_tasks\": 2,\n"
        "  \"read_downloader_timeout_secs\": 30,\n"
        "  \"save_hash_file\": true,\n"
        "  \"temp_file_location\": \"/t\",\n"
        "  \"sync_with_cloud\": false,\n"
        "  \"overwrite_old_cloud_data\": false,\n"
        "  \"upload_delay_secs\": 10,\n"
        "  \"process_black_list\": [\n"
        "    \"one\",\n"
        "    \"two\"\n"
        "  ],\n"
        "  \"max_download_speed_kbyps\": 1e+300,\n"
        "  \"max_upload_speed_kbyps\": 1.5,\n"
        "  \"default_115_client_platform_string\": \"linux\",\n"
        "  \"upload_ignored_extensions\": [],\n"
        "  \"update_channel\": \"Alpha\",\n"
        "  \"file_log_level\": \"Error\",\n"
        "  \"backup_log_level\": \"Info\",\n"
        "  \"terminal_log_level\": \"Error\",\n"
        "  \"run_after_start\": \"run \\\"x\\\"\",\n"
        "  \"device_name\": \"a\\\\b\\tc\\u0001 ü\",\n"
        "  \"dir_cache_persistence\": false,\n"
        "  \"dir_cache_persistence_location\": \"/d\"\n"
        "}";
    // The optional members now have values and appear at their fixed places, save_hash_file after
    // the timeout and run_after_start before the device name, rather than at the end.
    EXPECT_EQ(text, expected);

    auto back = parse_system_settings(text);
    ASSERT_TRUE(back.has_value());
    // Compares whole records, so a member that the writer leaves out or the reader skips shows
    // here if its value differs from the default.
    EXPECT_EQ(*back, settings);
}

TEST(WriteSystemSettingsJson, NonFiniteLimitsAreWrittenAsNullAndReadBackAsNoLimit) {
    SystemSettings settings = initial_system_settings();
    // JSON has no notation for infinity or NaN, so the writer puts null in their place. The value
    // is not kept: infinity comes back as 0.0.
    settings.max_download_speed_kbyps = std::numeric_limits<double>::infinity();
    settings.max_upload_speed_kbyps = std::nan("");
    const std::string text = to_text(settings);
    EXPECT_NE(text.find("\"max_download_speed_kbyps\": null,"), std::string::npos);
    EXPECT_NE(text.find("\"max_upload_speed_kbyps\": null,"), std::string::npos);

    // Such a file must still load, or start-up could never get past it.
    auto back = parse_system_settings(text);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->max_download_speed_kbyps, 0.0);
    EXPECT_EQ(back->max_upload_speed_kbyps, 0.0);
}

TEST(WriteSystemSettingsJson, InvalidUtf8IsRefused) {
    SystemSettings bad_path = initial_system_settings();
    bad_path.temp_file_location = std::filesystem::path("/tmp/\xff");
    // Filled beforehand to show that a failed write leaves the caller's string untouched instead
    // of handing back half a document.
    std::string out = "kept";
    auto written = write_system_settings_json(bad_path, out);
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error().kind(), ErrorKind::JsonError);
    EXPECT_NE(written.error().display().find("path contains invalid UTF-8 characters"),
              std::string::npos);
    EXPECT_EQ(out, "kept");

    SystemSettings bad_text = initial_system_settings();
    // 0xc3 begins a two-byte UTF-8 sequence, and the second byte is missing. Ordinary text members
    // are checked as well as paths.
    bad_text.device_name = "\xc3";
    auto text_written = write_system_settings_json(bad_text, out);
    ASSERT_FALSE(text_written.has_value());
    EXPECT_EQ(text_written.error().kind(), ErrorKind::JsonError);
}

// ---- the process-wide record and its file -------------------------------------

class SettingsFile : public ::testing::Test {
protected:
    void SetUp() override {
        // Deletes a file or an empty folder only; a test that puts anything else here has to clear
        // it itself.
        std::filesystem::remove(system_settings_path());
        // The record is shared by the whole process. Without the reset, values and log levels from
        // an earlier test would still be in force.
        update_system_settings([](SystemSettings& s) { s = initial_system_settings(); });
    }
};

TEST_F(SettingsFile, MissingFileIsWrittenWithInitialValues) {
    ASSERT_TRUE(load_system_settings().has_value());
    const std::string text = read_file(system_settings_path());
    EXPECT_EQ(text, to_text(initial_system_settings()));
    // One line break follows the opening brace and one follows each of the 20 members, which makes
    // 21. The closing brace ends the text without one.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 21);  // 20 members
    EXPECT_EQ(get_system_settings(), initial_system_settings());
    EXPECT_EQ(get_terminal_log_level(), LogLevel::Error);
    EXPECT_EQ(get_file_log_level(), LogLevel::Error);
    EXPECT_EQ(get_backup_log_level(), LogLevel::Info);
}

TEST_F(SettingsFile, ExistingFileIsInstalledWithItsLogLevels) {
    write_file(system_settings_path(),
               required_keys(R"(, "terminal_log_level": "Trace", "file_log_level": "Warn", "backup_log_level": "Debug", "sync_with_cloud": true, "device_name": "named")"));
    ASSERT_TRUE(load_system_settings().has_value());
    const SystemSettings settings = get_system_settings();
    // The key is missing from the file, so the reader's value of 5 replaces the 10 that SetUp()
    // put into the record. This shows that the loaded record is installed as a whole.
    EXPECT_EQ(settings.upload_delay_secs, 5u);
    EXPECT_EQ(settings.device_name, "named");
    EXPECT_TRUE(get_sync_with_cloud());
    EXPECT_EQ(get_terminal_log_level(), LogLevel::Trace);
    EXPECT_EQ(get_file_log_level(), LogLevel::Warn);
    EXPECT_EQ(get_backup_log_level(), LogLevel::Debug);

    // What start-up hands to logging: the same levels, read live.
    const auto levels = settings_log_levels();
    // The settings and the logging library have separate level types, so these lines also check
    // the translation from one to the other.
    EXPECT_EQ(levels.terminal(), kit::logging::Level::Trace);
    EXPECT_EQ(levels.file(), kit::logging::Level::Warn);
    EXPECT_EQ(levels.backup(), kit::logging::Level::Debug);
    update_system_settings([](SystemSettings& s) { s.file_log_level = LogLevel::Info; });
    EXPECT_EQ(levels.file(), kit::logging::Level::Info);
    // Changing the level for the file must leave the terminal's alone.
    EXPECT_EQ(levels.terminal(), kit::logging::Level::Trace);
}

TEST_F(SettingsFile, DamagedFilesAreSetAsideAndTheDefaultsStart) {
    const std::filesystem::path bad = system_settings_path().string() + ".bad";
    // The second text is cut after 20 characters, the brace, the opening quote and the 18 letters
    // of dir_cache_ttl_secs, so it ends inside a key. The last one is an empty file, which counts
    // as damaged and not as missing.
    const std::vector<std::string> damaged = {
        R"({"dir_cache_ttl_secs": 40, "max_preprocess_tasks": 2})",  // a required key missing
        required_keys("").substr(0, 20),                              // truncated
        required_keys(R"(, "upload_delay_secs": 1, "upload_delay_secs": 2)"),
        required_keys(R"(, "sync_with_cloud": "yes")"),
        "",
    };
    for (std::size_t i = 0; i < damaged.size(); ++i) {
        SCOPED_TRACE(damaged[i]);
        write_file(system_settings_path(), damaged[i]);
        update_system_settings([](SystemSettings& s) { s = initial_system_settings(); });
        // Loading reports success although the file was unusable: the damaged file is renamed, and
        // the initial values go to the record and to a new file.
        ASSERT_TRUE(load_system_settings().has_value());
        EXPECT_EQ(get_system_settings(), initial_system_settings());
        EXPECT_EQ(read_file(system_settings_path()), to_text(initial_system_settings()));
        // The first copy has no number, the following ones do: round 0 gives ".bad", round 1 gives
        // ".bad.1", round 4 gives ".bad.4". Older copies must not be replaced.
        const std::filesystem::path copy =
            i == 0 ? bad : std::filesystem::path(bad.string() + "." + std::to_string(i));
        EXPECT_EQ(read_file(copy), damaged[i]);
    }
    // SetUp() clears only the settings file itself. Copies left here would shift the numbers if
    // this test ran again in the same folder, and they would be counted by the test that looks for
    // leftovers beside the file.
    for (std::size_t i = 0; i < damaged.size(); ++i)
        std::filesystem::remove(i == 0 ? bad : std::filesystem::path(bad.string() + "." + std::to_string(i)));
}

TEST_F(SettingsFile, FolderInPlaceOfTheFileIsAnIoErrorNamingIt) {
    // A folder is not treated like a damaged file: it is not set aside, and loading fails with an
    // error that names the path.
    std::filesystem::create_directories(system_settings_path());
    auto loaded = load_system_settings();
    // Done before the assertions, since a failed ASSERT returns at once and would leave the folder
    // in place.
    std::filesystem::remove_all(system_settings_path());
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error().kind(), ErrorKind::Io);
    EXPECT_NE(loaded.error().display().find("systemsettings.json"), std::string::npos)
        << loaded.error().display();
}

TEST_F(SettingsFile, TextThatIsNotUtf8IsAnIoError) {
    // Written as an ordinary literal, because a raw one would keep \xff as four characters instead
    // of making it a single byte. A file that is not UTF-8 fails as Io, whereas text that is
    // merely bad JSON is set aside.
    write_file(system_settings_path(), required_keys(", \"device_name\": \"\xff\""));
    auto loaded = load_system_settings();
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error().kind(), ErrorKind::Io);
}

TEST_F(SettingsFile, SaveWritesTheChangedRecordAndDropsUnknownKeys) {
    // The reader accepts the unknown key but the record has no place for it, so it is gone after
    // the next save.
    write_file(system_settings_path(), required_keys(R"(, "unknown": [1, 2])"));
    ASSERT_TRUE(load_system_settings().has_value());
    update_system_settings([](SystemSettings& s) {
        s.save_hash_file = true;
        s.upload_ignored_extensions = {"tmp"};
        s.terminal_log_level = LogLevel::Warn;
    });
    // The change is in force in memory at once; saving only brings it to the disk.
    EXPECT_EQ(get_terminal_log_level(), LogLevel::Warn);
    ASSERT_TRUE(save_system_settings().has_value());

    const std::string text = read_file(system_settings_path());
    // The file must hold exactly what the writer makes of the current record, not the text that
    // was loaded.
    EXPECT_EQ(text, to_text(get_system_settings()));
    EXPECT_EQ(text.find("unknown"), std::string::npos);
    auto back = parse_system_settings(text);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, get_system_settings());
    // Nothing is left beside the file by the atomic replacement.
    int entries = 0;
    // Counts by the beginning of the name, so a temporary file or a set-aside copy named after the
    // settings file would raise the count above 1.
    for (const auto& entry : std::filesystem::directory_iterator(get_data_dir())) {
        entries += entry.path().filename().string().starts_with("systemsettings") ? 1 : 0;
    }
    EXPECT_EQ(entries, 1);
}

}  // namespace
}  // namespace cloudapi
