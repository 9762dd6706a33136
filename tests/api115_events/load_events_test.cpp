// One load of the activity list against fake 115 hosts: the first load
// only stores the read point, later ones ask from 600 s before it, complete
// large activities page by page (web and app form), keep the eleven types,
// store the newest time and apply what they kept.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "kit/clock.hpp"
#include "kit/redact.hpp"
#include "storages/api115/events/detail_holds.hpp"
#include "storages/api115/events/load_events.hpp"
#include "storages/api115/events/state_file.hpp"
#include "storages/api115/settings.hpp"
#include "api115_events/ec_reply.hpp"
#include "api115_events/event_server.hpp"

namespace cloudapi::testing {

using cloudapi::kit::Cell;
using cloudapi::kit::Clock;
using cloudapi::kit::ErrorKind;
using cloudapi::kit::FileTime;
using cloudapi::kit::ManualClock;
using cloudapi::kit::Result;
using cloudapi::kit::ScopedClock;
using cloudapi::kit::block_on;
using cloudapi::kit::kUnixEpochFileTime;
using cloudapi::kit::redact_text;

namespace {

using vfs::provider::CloudEventsResult;
using storages::api115::events::load_cloud_events_from_server;
using storages::api115::events::load_local_data;
using storages::api115::events::save_last_check_event_time;
using nlohmann::json;

// Fixture for running single loads one after another. A test stores a read point, registers the
// list and detail answers, calls load() and then checks the counts, the stored time, the cache,
// the log and the requests. What has to last between loads of one test lives in the members, since
// load() builds a new context each time.
class LoadEvents : public EventServer {
protected:
    void SetUp() override {
        EventServer::SetUp();
        // A read point left by an earlier test would turn a first load into a later one.
        std::filesystem::remove(storages::api115::events::state_file_path(kUid));
    }
    void store_time(std::uint64_t t) { ASSERT_TRUE(block_on(save_last_check_event_time(kUid, t))); }
    // Reads the saved state back through the production loader, so the tests see what the next
    // load would start from. Empty when no time has been saved.
    std::optional<std::uint64_t> stored_time() { return block_on(load_local_data(kUid)).last_check_event_time; }
    void answer_list(json list) { server.on("GET", "/api/1.0/web/1.0/life/life_list", FakeResponse::text(200, life_reply(std::move(list)))); }
    Result<CloudEventsResult> load(bool web_client = true) {
        auto c = context(web_client);
        // The account's memory of failed activities outlives each load.
        c.detail_holds = holds;
        if (cipher_of_loads) c.cipher = cipher_of_loads;
        // Taken before the context is moved away. The cell is shared, so the test can still read
        // the time that the load stamps into it.
        last_load = c.last_load_cloud_events_time;
        auto result = block_on(load_cloud_events_from_server(std::move(c), Clock::Duration::zero()));
        drain();
        return result;
    }
    // Full pages of `per_page` items, then the rest, for a web detail host.
    void answer_details(std::size_t count, std::size_t per_page, std::uint64_t time) {
        // The offset in the request picks the page. With 2003 items and pages of 1000, offsets 0,
        // 1000 and 2000 bring 1000, 1000 and 3 items, and only the last says that no page follows.
        // The type is ignored, so every activity gets the same items.
        server.on("GET", "/behavior/detail", [count, per_page, time](const FakeRequest& r) {
            const std::size_t offset = std::stoul(r.query_value("offset").value_or("0"));
            json list = json::array();
            for (std::size_t i = offset; i < std::min(count, offset + per_page); ++i) {
                list.push_back(life_file(std::to_string(1000 + i), "0", "d" + std::to_string(i), time));
            }
            const bool more = offset + per_page < count;
            // The count goes out as text here and as a number in the app form test; the client has
            // to read both.
            return FakeResponse::json(200, {{"state", true}, {"code", 0}, {"message", ""},
                                            {"data", {{"list", list}, {"count", std::to_string(count)}, {"next_page", more}}}});
        });
    }

    // Runs `loads_held` loads that must leave the read point at the failing activity, then one
    // that must pass it. `created` is the number of files which that last load alone adds.
    void expect_passed_after(bool web_client, int loads_held, int created);

    // Belongs to the context of the latest load() and is null before the first one.
    std::shared_ptr<Cell<FileTime>> last_load;
    // Made anew with each test's fixture, so failures counted in one test cannot shorten the hold
    // in another.
    std::shared_ptr<storages::api115::events::DetailHolds> holds = std::make_shared<storages::api115::events::DetailHolds>();
    // Null means that loads use the fixture's own cipher; a test sets it to replace the constants.
    std::shared_ptr<const storages::api115::Cloud115Cipher> cipher_of_loads;
};

// Files with ids from 500 up, placed under parent "0", which the cache shows as /115. The detail
// host numbers its files from 1000, so inline and fetched items cannot be mistaken for each other.
json items(std::size_t n, std::uint64_t time) {
    json list = json::array();
    for (std::size_t i = 0; i < n; ++i) list.push_back(life_file(std::to_string(500 + i), "0", "f" + std::to_string(i), time));
    return list;
}

// No time is stored beforehand, which is what makes this a first load. It sends no request, and
// the load time stays at the epoch because no list was read.
TEST_F(LoadEvents, FirstLoadOnlyStoresTheReadPoint) {
    // The read point comes from the process clock: a clock moved a day away
    // from the wall clock shows which one was read, and a second boundary
    // between two clock sources cannot change the answer.
    ManualClock manual;
    ScopedClock installed(manual);
    manual.advance(std::chrono::hours(24));
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(manual.system_now().time_since_epoch()).count();
    auto counts = load();
    ASSERT_TRUE(counts) << counts.error().display();
    EXPECT_EQ(*counts, (CloudEventsResult{0, 0, 0}));
    EXPECT_TRUE(server.requests().empty());
    EXPECT_EQ(stored_time(), std::optional<std::uint64_t>(static_cast<std::uint64_t>(now)));
    EXPECT_EQ(last_load->get(), kUnixEpochFileTime);
}

TEST_F(LoadEvents, AsksFromTheOverlapAndAppliesWhatItKeeps) {
    store_time(1700000000);
    // Four entries for four outcomes: a kept upload, an entry without the activity fields that is
    // skipped without failing the list, a type that is not kept, and an upload from before the
    // window. Only new.txt is created.
    answer_list(json::array({
        life_activity("upload_file", 1700000100, json::array({life_file("50", docs, "new.txt", 1700000100)})),
        json{{"tid", 3}},
        life_activity("star_file", 1700000200, json::array({life_file("51", docs, "starred", 1700009999)})),
        // Older than the start: removed, and the activity is still kept.
        life_activity("upload_file", 1699990000, json::array({life_file("52", docs, "old.txt", 1699990000)})),
    }));
    auto counts = load();
    ASSERT_TRUE(counts) << counts.error().display();
    EXPECT_EQ(*counts, (CloudEventsResult{1, 0, 0}));
    ASSERT_EQ(life_requests().size(), 1u);
    const auto request = life_requests().front();
    EXPECT_EQ(request.query_value("type"), std::optional<std::string>("1"));
    // 1700000000 - 600 = 1699999400. The overlap also explains why old.txt, at 1699990000, is out
    // of range.
    EXPECT_EQ(request.query_value("start_time"), std::optional<std::string>("1699999400"));
    EXPECT_EQ(request.header("Cookie"), std::optional<std::string>("CID=c1; UID=7001_A1_x; SEID=5e; KID=k"));
    EXPECT_EQ(request.header("User-Agent"), std::optional<std::string>("test-agent/1.0"));
    EXPECT_EQ(cached_names("/115/docs"), (std::vector<std::string>{"a.txt", "new.txt"}));
    // The dropped type does not move the read point.
    EXPECT_EQ(stored_time(), std::optional<std::uint64_t>(1700000100));
    EXPECT_GT(last_load->get(), kUnixEpochFileTime);
}

// An empty list is still a successful load: the load time is stamped and the summary is logged,
// but with no item to take a newer time from, the read point stays.
TEST_F(LoadEvents, AnEmptyListKeepsTheReadPointAndStampsTheLoad) {
    store_time(1700000000);
    answer_list(json::array());
    auto counts = load();
    ASSERT_TRUE(counts);
    EXPECT_EQ(stored_time(), std::optional<std::uint64_t>(1700000000));
    EXPECT_GT(last_load->get(), kUnixEpochFileTime);
    EXPECT_NE(logged_text().find("115 7001 cloud events: created 0, deleted 0, renamed 0, skipped 0"), std::string::npos);
}

TEST_F(LoadEvents, DetailsOnlyForPartialActivitiesOfTenOrMore) {
    struct Case {
        std::size_t items;
        std::uint64_t total;
        std::size_t requests;
    };
    // Details are fetched when at least ten items are listed and the total is higher. 10 of 25
    // asks, 9 of 25 is too short, 10 of 10 is complete, and a total below the listed count (11
    // against 10) is treated as complete too.
    for (const Case& c : {Case{10, 25, 1}, Case{9, 25, 0}, Case{10, 10, 0}, Case{11, 10, 0}}) {
        // The server keeps its record across the loop, so it is emptied to count the requests of
        // one case at a time.
        server.clear_requests();
        store_time(1700000000);
        // All 25 items fit on one page, so a fetch shows up as exactly one request.
        answer_details(25, 1000, 1700000050);
        answer_list(json::array({life_activity("delete_file", 1700000050, items(c.items, 1700000050), c.total)}));
        auto counts = load();
        ASSERT_TRUE(counts) << counts.error().display();
        EXPECT_EQ(detail_requests().size(), c.requests) << c.items << "/" << c.total;
    }
}

// Each activity is fetched until a page says that no more follow, moving the offset on by 1000.
// The fake serves 2003 items whatever the type, so "browse" also takes three pages although its
// own total is 30.
TEST_F(LoadEvents, DetailPagesFollowTheOffsetAndReplaceTheItems) {
    store_time(1700000000);
    answer_details(2003, 1000, 1700000500);
    answer_list(json::array({life_activity("delete_file", 1700000400, items(10, 1700000400), 2003),
                             // Fetched, then dropped for its type.
                             life_activity("browse", 1700000450, items(10, 1700009000), 30)}));
    auto counts = load();
    ASSERT_TRUE(counts) << counts.error().display();
    std::vector<std::string> offsets;
    for (const auto& r : detail_requests()) {
        offsets.push_back(r.query_value("type").value_or("") + "@" + r.query_value("offset").value_or(""));
        EXPECT_EQ(r.query_value("limit"), std::optional<std::string>("1000"));
        EXPECT_EQ(r.query_value("date"), std::optional<std::string>("2024-05-00"));
    }
    EXPECT_EQ(offsets, (std::vector<std::string>{"delete_file@0", "delete_file@1000", "delete_file@2000", "browse@0",
                                                 "browse@1000", "browse@2000"}));
    // The newest time comes from the fetched items of kept activities.
    EXPECT_EQ(stored_time(), std::optional<std::uint64_t>(1700000500));
}

// One activity fails while a later one succeeds. The later file is applied at once, but the ten
// inline items of the failed activity are not, hence one created file. The next load would start
// at 1700000100 - 600 = 1699999500 and see both activities again.
TEST_F(LoadEvents, AFailedDetailHoldsTheReadPointAtItsActivity) {
    store_time(1700000000);
    server.on("GET", "/behavior/detail", FakeResponse::json(200, {{"state", false}, {"code", 9}, {"message", "busy"}}));
    answer_list(json::array({
        life_activity("upload_file", 1700000100, items(10, 1700000100), 40),
        life_activity("upload_file", 1700003000, json::array({life_file("60", docs, "late.txt", 1700003000)})),
    }));
    auto counts = load();
    ASSERT_TRUE(counts) << counts.error().display();
    EXPECT_EQ(*counts, (CloudEventsResult{1, 0, 0}));
    // Stored at the newest kept time (1700003000), the failed activity
    // would fall out of the next load's window.
    EXPECT_EQ(stored_time(), std::optional<std::uint64_t>(1700000100));
    EXPECT_NE(logged_text().find("115 user 7001 get_behavior_details error: PermissionDenied get_behavior_details error: busy"),
              std::string::npos);
}

// Held at a failing activity for good, the read point never reached the
// later one: the failing one is passed with the items in hand, once.
void LoadEvents::expect_passed_after(bool web_client, int loads_held, int created) {
    store_time(1700000000);
    server.on("GET", "/behavior/detail", FakeResponse::json(200, {{"state", false}, {"code", 9}, {"message", "busy"}}));
    const std::string key = web_client ? "stuck-web" : "stuck-app";
    auto failing = life_activity("upload_file", 1700000100, items(10, 1700000100), 40);
    // life_activity gives every activity the same relation id. This one needs its own, because the
    // warning checked below names the activity by it.
    failing["relation_id"] = key;
    answer_list(json::array({failing, life_activity("upload_file", 1700003000,
                                                    json::array({life_file("60", docs, "late.txt", 1700003000)}))}));
    // With `loads_held` at 2, the first two loads leave the read point at 1700000100, and the
    // third moves it to 1700003000, the time of the later activity.
    for (int held = 0; held < loads_held; ++held) {
        ASSERT_TRUE(load(web_client));
        EXPECT_EQ(stored_time(), std::optional<std::uint64_t>(1700000100)) << held;
    }
    auto counts = load(web_client);
    ASSERT_TRUE(counts) << counts.error().display();
    EXPECT_EQ(stored_time(), std::optional<std::uint64_t>(1700003000));
    // The web form expects 10, since late.txt was already created by the first held load. The app
    // form expects 11, because the ten items and late.txt arrive in the same load.
    EXPECT_EQ(counts->created, created);
    // Two seeded names plus the ten items in hand, whose parent "0" puts them directly under /115.
    EXPECT_EQ(cached_names("/115").size(), 2u + 10u);
    EXPECT_EQ(cached_names("/115/docs"), (std::vector<std::string>{"a.txt", "late.txt"}));
    const auto requests = detail_requests().size();
    // The web form asks once per load, so two held loads and the passing one make 3 requests. The
    // app form is refused before anything is sent.
    EXPECT_EQ(requests, web_client ? static_cast<std::size_t>(loads_held) + 1 : 0u);

    // Passed, it is not asked for again, and warned of once.
    store_time(1700000000);
    ASSERT_TRUE(load(web_client));
    EXPECT_EQ(detail_requests().size(), requests);
    const std::string warning = "115 user 7001 activity " + key + " passed with the 10 items in hand";
    const auto log = logged_text();
    const auto first = log.find(warning);
    EXPECT_NE(first, std::string::npos) << log;
    // Searching on from just behind the first match shows that the later load did not repeat the
    // warning.
    EXPECT_EQ(log.find(warning, first + 1), std::string::npos);
}

TEST_F(LoadEvents, AnActivityWhoseDetailsKeepFailingHoldsTheReadPointForThreeLoads) {
    // The later activity is applied by the first load; the ten items in
    // hand by the third.
    expect_passed_after(true, 2, 10);
}

TEST_F(LoadEvents, DetailsRefusedBeforeSendingPassTheActivityAtOnce) {
    // The app form without cipher constants can never send the request.
    cipher_of_loads = std::make_shared<storages::api115::Cloud115Cipher>();
    expect_passed_after(false, 0, 11);
}

// An empty page would leave the offset where it is, so following its promise of more would repeat
// the same request without end. One request and a logged error show that the client stops instead.
TEST_F(LoadEvents, APageThatPromisesMoreButBringsNothingFailsItsActivity) {
    store_time(1700000000);
    server.on("GET", "/behavior/detail",
              FakeResponse::json(200, {{"state", true}, {"code", 0}, {"message", ""},
                                       {"data", {{"list", json::array()}, {"count", 0}, {"next_page", true}}}}));
    answer_list(json::array({life_activity("upload_file", 1700000100, items(10, 1700000100), 40)}));
    auto counts = load();
    ASSERT_TRUE(counts);
    EXPECT_EQ(detail_requests().size(), 1u);
    // No activity was kept, so there is no newer time to store. The read point stays where it was
    // and does not move up to the failed activity's 1700000100.
    EXPECT_EQ(stored_time(), std::optional<std::uint64_t>(1700000000));
    EXPECT_NE(logged_text().find("get_behavior_details error: next page after an empty page"), std::string::npos);
}

// Each reply fails the whole load, and after each the read point and the load time must be
// untouched, so that the next load asks for the same window again.
TEST_F(LoadEvents, RefusedAndUnreadableLists) {
    struct Case {
        FakeResponse reply;
        ErrorKind kind;
        std::string text;
    };
    const std::string no_data = R"({"state":false,"code":1,"message":"m"})";
    // A refusal is reported as such only when the reply has its "data"; without it the body counts
    // as unreadable and its redacted text becomes the message. An empty object in the list fails
    // the load, unlike the entry with just a "tid" in the overlap test. An empty `text` means that
    // the message is not compared.
    const std::vector<Case> cases = {
        {FakeResponse::text(200, R"({"state":false,"code":1,"message":"denied","data":{"list":[],"count":0}})"),
         ErrorKind::PermissionDenied, "load cloud events from server error: denied"},
        {FakeResponse::text(200, no_data), ErrorKind::InvalidJsonString, redact_text(no_data)},
        {FakeResponse::text(200, life_reply(json::array({json::object()}))), ErrorKind::InvalidJsonString, ""},
        {FakeResponse::text(405, "slow down"), ErrorKind::HttpError, "too many requests"},
    };
    for (const auto& c : cases) {
        store_time(1700000000);
        server.on("GET", "/api/1.0/web/1.0/life/life_list", c.reply);
        auto counts = load();
        ASSERT_FALSE(counts);
        EXPECT_EQ(counts.error().kind(), c.kind);
        if (c.kind == ErrorKind::HttpError) {
            // The host's 405 reaches the caller as 429, the usual status for too many requests.
            EXPECT_EQ(counts.error().http_status(), 429);
        } else if (!c.text.empty()) {
            EXPECT_EQ(counts.error().message(), c.text);
        }
        EXPECT_EQ(stored_time(), std::optional<std::uint64_t>(1700000000));
        EXPECT_EQ(last_load->get(), kUnixEpochFileTime);
    }
    const auto log = logged_text();
    EXPECT_NE(log.find("115 user 7001 load cloud events from server error: denied"), std::string::npos);
    // A bare "code" may be a one-time code: the log masks its value.
    EXPECT_NE(log.find(R"(115 user 7001 load cloud events from server error: {"state":false,"code":<redacted>,"message":"m"})"),
              std::string::npos);
}

TEST_F(LoadEvents, AppFormDetailsAreDecipheredAndCarryTheToken) {
    store_time(1700000000);
    std::vector<std::string> tokens;
    // The app form has its own path, so detail_requests() does not count these requests.
    server.on("GET", "/android/1.0/behavior/detail", [&](const FakeRequest& r) {
        // Reads the last query parameter, so the token must come at the end of the query. It is
        // checked with the same constants that context() copied for the client.
        tokens.push_back(r.query.back().first + "=" + (k_ec_token_valid(cipher, r.query.back().second) ? "valid" : "bad"));
        json list = json::array();
        for (int i = 0; i < 12; ++i) list.push_back(life_file(std::to_string(700 + i), docs, "app" + std::to_string(i), 1700000100));
        const std::string body = json{{"state", true}, {"code", 0}, {"message", ""},
                                      {"data", {{"list", list}, {"count", 12}, {"next_page", false}}}}.dump();
        // The app host answers with a status the client must not look at.
        return FakeResponse::text(202, ec_encode(cipher, body), "application/octet-stream");
    });
    answer_list(json::array({life_activity("upload_file", 1700000100, items(10, 1700000100), 12)}));
    auto counts = load(false);
    ASSERT_TRUE(counts) << counts.error().display();
    // The twelve fetched files replace the ten inline ones. They are placed in docs, where a.txt
    // already is, which gives the 13 names checked below.
    EXPECT_EQ(*counts, (CloudEventsResult{12, 0, 0}));
    EXPECT_EQ(tokens, std::vector<std::string>{"k_ec=valid"});
    const auto request = server.requests("GET", "/android/1.0/behavior/detail").at(0);
    // The app form sends its own fixed user agent, not the "test-agent/1.0" of the context.
    EXPECT_EQ(request.header("User-Agent"), std::optional<std::string>(storages::api115::kApi115UserAgent));
    EXPECT_EQ(request.query_value("offset"), std::optional<std::string>("0"));
    EXPECT_EQ(cached_names("/115/docs").size(), 13u);

    // A body that is no enciphered reply fails that activity only; the
    // request is sent once, whatever its status.
    server.on("GET", "/android/1.0/behavior/detail", FakeResponse::text(503, "plain text, not enciphered"));
    // The first load moved the read point, so it is set back to give the second load the same
    // start.
    store_time(1700000000);
    answer_list(json::array({life_activity("upload_file", 1700000200, items(10, 1700000200), 12)}));
    counts = load(false);
    ASSERT_TRUE(counts);
    EXPECT_EQ(*counts, (CloudEventsResult{0, 0, 0}));
    // The record was not cleared, so this is one request for each of the two loads: the 503 was
    // not tried again.
    EXPECT_EQ(server.requests("GET", "/android/1.0/behavior/detail").size(), 2u);
    EXPECT_NE(logged_text().find("115 user 7001 get_behavior_details error: InvalidData ec_decode error"), std::string::npos);
}

// Checks the fake's encoder against two other readers, the openssl command and the client's
// ec_decode. Without this, a mistake shared by the encoder and the decoder could pass unseen. It
// needs an openssl program on the path and the environment variable read below to name a writable
// directory.
TEST(EcReplyForm, OpensslReadsTheFakeReplyWithoutPadding) {
    const auto cipher = make_cloud115_test_cipher().constants;
    const std::string payload = R"({"state":true})";
    const std::string reply = ec_encode(cipher, payload);
    const auto dir = std::filesystem::path(std::getenv("TAVRIN_HOME"));
    const auto in = dir / "ec-reply.bin";
    const auto out = dir / "ec-reply.plain";
    // The 12 tail bytes are not cipher text; with them the length would not be a multiple of 16
    // and openssl would refuse the file. The unnamed stream closes at the end of this statement,
    // so the file is complete before the command runs.
    std::ofstream(in, std::ios::binary) << reply.substr(0, reply.size() - 12);
    auto hex = [](const std::vector<std::uint8_t>& bytes) {
        std::string text;
        // Two digits per byte, with a leading zero where needed, because a shortened key or IV
        // would mean different bytes to openssl.
        for (auto b : bytes) text += fmt::format("{:02x}", b);
        return text;
    };
    // With -nopad the closing zeros stay in the output. Otherwise openssl would take them for
    // padding and reject them.
    const std::string command = "openssl enc -d -aes-128-cbc -nopad -K " + hex(cipher.ec_key) + " -iv " +
                                hex(cipher.ec_iv) + " -in " + in.string() + " -out " + out.string();
    ASSERT_EQ(std::system(command.c_str()), 0);
    std::ifstream plain(out, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(plain)), {});
    // The output must equal the whole frame, length bytes and closing zeros included, and not just
    // the payload.
    EXPECT_EQ(text, ec_plain_chunks(payload));
    // The client's decoder gets the reply with its tail, as it would arrive from the host, and has
    // to return the bare payload.
    auto decoded = storages::api115::ec_decode(
        std::span(reinterpret_cast<const std::uint8_t*>(reply.data()), reply.size()), cipher);
    ASSERT_TRUE(decoded) << decoded.error().display();
    EXPECT_EQ(std::string(decoded->begin(), decoded->end()), payload);
}

}  // namespace
}  // namespace cloudapi::testing
