// Reading the activity-list and behaviour-detail replies: the four element
// forms tried in order, strict file records, the lenient detail count, and
// the keys each reply needs.
#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "kit/redact.hpp"
#include "storages/api115/events/life_records.hpp"

namespace cloudapi::testing {

using cloudapi::kit::ErrorKind;
using cloudapi::kit::redact_text;

namespace {

using cloudapi::storages::api115::events::LifeItemFile;
using cloudapi::storages::api115::events::LifeItemFileList;
using cloudapi::storages::api115::events::is_kept_behavior_type;
using cloudapi::storages::api115::events::read_behavior_detail_result;
using cloudapi::storages::api115::events::read_life_list_result;
using nlohmann::json;

// Builds a complete file record with all eleven keys, so a test can erase or change one key and
// know that this alone caused the outcome. The id runs through three values: "1" gives id "r1",
// file_id "1" and file_name "n1", so mixed-up fields show in a comparison.
json file_item(const std::string& id) {
    return {{"id", "r" + id},     {"type", 1},        {"file_id", id},      {"parent_id", "0"},
            {"file_name", "n" + id}, {"file_type", 1}, {"file_size", 10},   {"sha1", "S"},
            {"pick_code", "p"},   {"update_time", 5}, {"create_time", 4}};
}

// Has the keys of a file activity but no "tid", "nid" or "id" at the top level. An activity whose
// items are bad therefore fits no later form either, unless a test adds one of those keys.
json activity(json items) {
    return {{"total", 1},         {"update_time", 5}, {"source", ""},     {"date", "2024-01-01"},
            {"behavior_type", "upload_file"}, {"items", std::move(items)}, {"relation_id", "x"}};
}

// The count stays 1 whatever the list holds: the case with three elements still reads, so the
// reader does not hold count against the length of the list.
std::string life_list(json list) {
    return json{{"state", true}, {"code", 0}, {"message", ""}, {"data", {{"list", std::move(list)}, {"count", 1}}}}
        .dump();
}

// Which form each element took: F, P, U (publish), O; or "refused".
std::string forms_of(const json& list) {
    auto read = read_life_list_result(life_list(list));
    if (!read) return "refused";
    std::string forms;
    // The variant's index picks the letter, so "FPUO" has to follow the order of the alternatives
    // in the element type: index 0 gives F, index 3 gives O. An alternative added or moved there
    // needs the same change here. An empty list gives "", which differs from "refused".
    for (const auto& element : read->data.list) forms += "FPUO"[element.index()];
    return forms;
}

TEST(ActivityRecords, ElementForms) {
    json no_sha1 = file_item("1");
    no_sha1.erase("sha1");
    // A total given as text spoils the file form, and the tid then lets the next form take the
    // element, hence P. The partner below has the same tid but a sound total and stays F, which
    // shows that the file form is tried first.
    json string_total = activity(json::array({file_item("1")}));
    string_total["total"] = "1";
    string_total["tid"] = 7;
    json with_tid = activity(json::array({file_item("1")}));
    with_tid["tid"] = 7;
    json negative_size = file_item("1");
    negative_size["file_size"] = -1;
    // The same record by position instead of by key: total 1, update_time 5, source "", date "d",
    // behavior_type "new_folder", no items, relation_id "r". The order is the one used in
    // activity().
    json as_array = json::array({1, 5, "", "d", "new_folder", json::array(), "r"});

    struct Case {
        std::string name;
        json list;
        std::string forms;
    };
    const std::vector<Case> cases = {
        {"file activity", json::array({activity(json::array({file_item("1")}))}), "F"},
        {"record as array", json::array({as_array}), "F"},
        {"file list plus tid", json::array({with_tid}), "F"},
        {"bad total falls to tid", json::array({string_total}), "P"},
        {"post, publish, others", json::array({{{"tid", 5}}, {{"nid", "n"}}, {{"id", "i"}, {"more", 1}}}), "PUO"},
        {"item without sha1 fits no file form", json::array({activity(json::array({no_sha1}))}), "refused"},
        {"item without sha1 but with an id",
         json::array({[&] {
             // The same activity is refused in the case before. With the id "z" added it is taken
             // by the last form, so a bad file activity is not lost when it has an id.
             json a = activity(json::array({no_sha1}));
             a["id"] = "z";
             return a;
         }()}),
         "O"},
        {"negative size", json::array({activity(json::array({negative_size}))}), "refused"},
        {"tid as text", json::array({{{"tid", "5"}}}), "refused"},
        {"one bad element fails all", json::array({{{"tid", 5}}, json::object()}), "refused"},
        {"empty list", json::array(), ""},
    };
    // EXPECT lets the remaining cases run after a mismatch, and the name tells which one failed.
    for (const auto& c : cases) EXPECT_EQ(forms_of(c.list), c.forms) << c.name;

    // The letters above show only which form matched. This reads one element in full to check that
    // each value lands in its own field.
    auto read = read_life_list_result(life_list(json::array({activity(json::array({file_item("1")}))})));
    ASSERT_TRUE(read);
    const auto& files = std::get<LifeItemFileList>(read->data.list.at(0));
    EXPECT_EQ(files.behavior_type, "upload_file");
    // The values stand in the order of the struct's fields, which is also the key order of
    // file_item. The extra parentheses keep the macro from splitting the braces at their commas.
    EXPECT_EQ(files.items.at(0),
              (LifeItemFile{"r1", 1, "1", "0", "n1", 1, 10, "S", "p", 5, 4}));
}

TEST(ActivityRecords, ListReplyKeys) {
    const json data = {{"list", json::array()}, {"count", 0}};
    struct Case {
        std::string name;
        std::string text;
        bool readable;
    };
    // Each case departs from the complete reply in one point. The code 2147483648 is one above the
    // largest signed 32-bit value, 2147483647, and is refused rather than wrapped. The duplicate
    // key is written as raw text because a json object holds a key once, so dump() could not
    // produce it.
    const std::vector<Case> cases = {
        {"complete", json{{"state", true}, {"code", 0}, {"message", ""}, {"data", data}}.dump(), true},
        {"last_data null and text",
         json{{"state", true}, {"code", 0}, {"message", ""},
              {"data", {{"list", json::array()}, {"count", 0}, {"last_data", "x"}}}}.dump(),
         true},
        // state false without data is unreadable, not a refusal.
        {"state false without data", json{{"state", false}, {"code", 1}, {"message", "m"}}.dump(), false},
        {"state as number", json{{"state", 1}, {"code", 0}, {"message", ""}, {"data", data}}.dump(), false},
        {"code too large", json{{"state", true}, {"code", 2147483648LL}, {"message", ""}, {"data", data}}.dump(), false},
        {"no message", json{{"state", true}, {"code", 0}, {"data", data}}.dump(), false},
        {"count missing", json{{"state", true}, {"code", 0}, {"message", ""}, {"data", {{"list", json::array()}}}}.dump(), false},
        {"trailing text", json{{"state", true}, {"code", 0}, {"message", ""}, {"data", data}}.dump() + "x", false},
        {"white space around", " " + json{{"state", true}, {"code", 0}, {"message", ""}, {"data", data}}.dump() + "\n", true},
        {"duplicate key", R"({"state":true,"state":true,"code":0,"message":"","data":{"list":[],"count":0}})", false},
    };
    for (const auto& c : cases) {
        auto read = read_life_list_result(c.text);
        EXPECT_EQ(read.has_value(), c.readable) << c.name;
        if (!read) {
            EXPECT_EQ(read.error().kind(), ErrorKind::InvalidJsonString) << c.name;
            // A short reply is quoted whole, with its secrets masked.
            EXPECT_EQ(read.error().message(), redact_text(c.text)) << c.name;
        }
    }
}

TEST(ActivityRecords, DetailPages) {
    // Takes the count as json so that one page can carry a number, a text, null or an array there.
    // The rest of the page stays valid, so a refusal can come only from the count.
    auto page = [](json count) {
        return json{{"state", true}, {"code", 0}, {"message", ""},
                    {"data", {{"list", json::array({file_item("9")})}, {"count", count}, {"next_page", true}}}}
            .dump();
    };
    // No value in read means that the whole reply is refused. That differs from 0, where the reply
    // is read although its count text made no sense.
    struct Case {
        json count;
        std::optional<std::uint64_t> read;
    };
    // Text is lenient and other types are strict: "-1" as text reads as 0, while the number -1
    // refuses the reply. 18446744073709551615 is the largest 64-bit unsigned value and is kept;
    // one more overflows and reads as 0, not as a wrapped or capped number.
    const std::vector<Case> cases = {
        {12, 12},     {"12", 12},  {"+12", 12}, {"12a", 0}, {"", 0}, {"+", 0}, {"-1", 0},
        {"18446744073709551616", 0}, {"18446744073709551615", 18446744073709551615ULL},
        {nullptr, std::nullopt}, {true, std::nullopt}, {json::array(), std::nullopt}, {-1, std::nullopt},
    };
    for (const auto& c : cases) {
        auto read = read_behavior_detail_result(page(c.count));
        // Has to be an ASSERT: once both sides agree, a reply that was read also means that c.read
        // holds a value, so it can be dereferenced below.
        ASSERT_EQ(read.has_value(), c.read.has_value()) << c.count.dump();
        if (read) {
            EXPECT_EQ(read->data.count, *c.read) << c.count.dump();
            EXPECT_TRUE(read->data.next_page);
            EXPECT_EQ(read->data.list.at(0).file_id, "9");
        }
    }
    // Here the detail reply differs from the activity list: without data it still reads, with an
    // empty list, count 0 and no next page. The caller then has to look at state to see the
    // refusal.
    auto without_data = read_behavior_detail_result(R"({"state":false,"code":3,"message":"no"})");
    ASSERT_TRUE(without_data);
    EXPECT_FALSE(without_data->state);
    EXPECT_TRUE(without_data->data.list.empty());
    EXPECT_EQ(without_data->data.count, 0u);
    EXPECT_FALSE(without_data->data.next_page);
}

TEST(ActivityRecords, KeptBehaviourTypes) {
    for (const char* kept : {"new_folder", "receive_files", "upload_image_file", "upload_file", "move_file",
                             "move_image_file", "delete_file", "folder_rename", "rename_file", "copy_folder",
                             "copy_file"}) {
        EXPECT_TRUE(is_kept_behavior_type(kept)) << kept;
    }
    // The match is exact: a capital letter or a trailing blank is enough to miss.
    for (const char* other : {"", "Upload_file", "upload_file ", "star_file", "browse_document"}) {
        EXPECT_FALSE(is_kept_behavior_type(other)) << other;
    }
}

}  // namespace
}  // namespace cloudapi::testing
