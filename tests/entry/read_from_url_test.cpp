// The ranged GET: redirects, error statuses with fresh links, give-ups and
// corruption, and what a reply may carry. Waits run on a manual clock.
#include <gtest/gtest.h>

#include "vfs/entry/read.hpp"
#include "vfs/entry/read_from_url.hpp"
#include "entry_test_support.hpp"
#include "support/fake_http_server.hpp"

namespace cloudapi {

using cloudapi::kit::CoreError;
using cloudapi::kit::ErrorKind;
using cloudapi::kit::ManualClock;
using cloudapi::kit::Result;
using cloudapi::kit::ScopedClock;
using cloudapi::vfs::entry::Entry;
using cloudapi::vfs::entry::EntryAttr;
using cloudapi::vfs::entry::EntryPtr;
using cloudapi::vfs::entry::FileType;
using cloudapi::vfs::entry::entry_read;
using cloudapi::vfs::entry::kReadMaxRedirects;
using cloudapi::vfs::entry::read_bytes_from_url;
using cloudapi::vfs::entry::read_from_url;
using cloudapi::vfs::provider::get_base_fs_api;

namespace {

using testing::EntryTest;
using testing::FakeRequest;
using testing::FakeResponse;
using testing::ScopedRegistration;
using testing::ScriptedUrlProvider;
using testing::text_of;

// A scripted storage hands out links to a local HTTP server whose replies each test sets, and
// reads of one 36-byte file are run against them. A test first points the storage at a path with
// link_to, then sets the replies with answer, then reads and counts requests, link calls and
// recorded failures. The entry caches its link and keeps its failure count between reads, so tests
// with several cases clear the first and compare the second with its earlier value. Time passes on
// a manual clock, which lets the waits between tries be measured exactly.
const std::string kContent = "0123456789abcdefghijklmnopqrstuvwxyz";  // 36 bytes

class ReadFromUrl : public EntryTest {
protected:
    // The base SetUp goes first because acc and server, used below, belong to the base fixture.
    // The authorization header is there to be followed: tests check that it reaches the storage's
    // own link, is left out after a redirect and stays out of the log.
    void SetUp() override {
        EntryTest::SetUp();
        file = testing::scripted_file(*storage, *acc, "s", kContent.size());
        script->headers = {{"authorization", "Bearer secret-token"}, {"x-extra", "1"}};
        server.on("GET", "/r/file", FakeResponse::file(kContent));
    }

    // Sets the storage's link to `path` on the fake server.
    void link_to(const std::string& path) {
        // The script is shared with the storage object, so it is changed under its mutex.
        // Resetting link_calls makes later counts start from this link. A link the entry has
        // already cached is not touched, so a second link_to in one test needs clear_download_urls
        // as well.
        std::lock_guard lock(script->mutex);
        script->links = {vfs::provider::DownloadUrl{server.url(path), {}, std::nullopt}};
        script->link_calls = 0;
    }

    // The server answers `path` with `replies` in turn, the last for ever after.
    void answer(const std::string& path, std::vector<FakeResponse> replies) {
        // The counter lives in the mutable closure and is clamped to the last index, so two
        // replies are used as 0, 1, 1, 1 and so on. The list must not be empty, as size() - 1
        // would wrap around.
        server.on("GET", path, [replies, n = std::size_t{0}](const FakeRequest&) mutable {
            return replies[std::min(n++, replies.size() - 1)];
        });
    }

    // Runs the read while moving the manual clock forward, so that the pauses between tries come
    // to an end without real waiting.
    Result<testing::Bytes> read(std::uint64_t offset, std::uint64_t length) {
        return testing::run_moving(manual, read_bytes_from_url(*file, offset, length, std::nullopt));
    }

    // Counts by path alone, without the query, so a link with parameters is found under its bare
    // path.
    std::size_t requests_to(const std::string& path) const {
        return server.requests("GET", path).size();
    }

    // Members are built in the order they are declared: the clock must exist before the
    // ScopedClock that refers to it, the script before the storage that takes it, and the storage
    // before its registration.
    ManualClock manual;
    ScopedClock scoped{manual};
    std::shared_ptr<ScriptedUrlProvider::Script> script =
        std::make_shared<ScriptedUrlProvider::Script>();
    std::shared_ptr<ScriptedUrlProvider> storage = std::make_shared<ScriptedUrlProvider>(script);
    ScopedRegistration scripted{storage, "/scripted"};
    EntryPtr file;
};

// The range is cut at the download size, not at the real 36 bytes. With size 30, offset 20 and
// length 100 the last byte is 29, and since HTTP ranges include their end, "bytes=20-29" carries
// 10 bytes.
TEST_F(ReadFromUrl, ARangeIsAskedWithTheStorageHeadersAndEndsAtTheDownloadSize) {
    link_to("/r/file");
    file->set_download_size(30);
    auto got = read(20, 100);
    ASSERT_TRUE(got) << got.error().display();
    EXPECT_EQ(text_of(*got), kContent.substr(20, 10));
    const auto sent = server.requests("GET", "/r/file");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].header("range"), "bytes=20-29");
    EXPECT_EQ(sent[0].header("authorization"), "Bearer secret-token");
    EXPECT_EQ(sent[0].header("x-extra"), "1");
    EXPECT_EQ(sent[0].header("user-agent"), vfs::provider::kDefaultUserAgent);
    // An offset at the end of the file is a success with no bytes and is answered without a
    // request, as the unchanged count shows.
    auto past = read(30, 5);
    ASSERT_TRUE(past);
    EXPECT_TRUE(past->empty());
    EXPECT_EQ(requests_to("/r/file"), 1u);
}

TEST_F(ReadFromUrl, ARedirectReplacesTheCachedLinkAndDropsTheAuthorization) {
    link_to("/r/moved");
    answer("/r/moved", {FakeResponse::redirect(302, server.url("/r/file"))});
    auto got = read(0, 10);
    ASSERT_TRUE(got) << got.error().display();
    EXPECT_EQ(text_of(*got), kContent.substr(0, 10));
    EXPECT_EQ(server.requests("GET", "/r/moved")[0].header("authorization"), "Bearer secret-token");
    EXPECT_FALSE(server.requests("GET", "/r/file")[0].header("authorization"));
    // The target of the redirect is cached in place of the storage's link, so later reads can go
    // to it directly. Following it took no second link from the storage and did not count as a
    // failed read.
    const auto cached = file->get_download_urls();
    ASSERT_EQ(cached.size(), 1u);
    EXPECT_EQ(cached[0].url, server.url("/r/file"));
    EXPECT_EQ(storage->link_calls(), 1u);
    EXPECT_EQ(file->get_read_failures(), 0u);
}

TEST_F(ReadFromUrl, RedirectsWithoutEndFail) {
    link_to("/r/loop");
    answer("/r/loop", {FakeResponse::redirect(302, server.url("/r/loop"))});
    auto got = read(0, 10);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "read_from_url /acc/s.bin error, too many redirects");
    // The first request is not a redirect, so a limit of N followed redirects gives N + 1 requests
    // before the read fails.
    EXPECT_EQ(requests_to("/r/loop"), kReadMaxRedirects + 1);
}

// A read makes at most five requests. A 404 gets a fresh link whatever the storage wants, hence 2
// requests and 2 link calls, while a single 500 with reget off is retried on the same link, hence
// 2 and 1.
TEST_F(ReadFromUrl, ErrorStatusesAreRetriedWithFreshLinksWhereTheStorageWantsThem) {
    struct Case {
        std::string name;
        std::vector<FakeResponse> replies;
        bool reget;
        bool ok;
        std::size_t requests;
        std::size_t link_calls;
        // Whether the give-up counts against the file, and its status text.
        bool counted = false;
        std::string status = {};
    };
    std::vector<Case> cases;
    cases.push_back({"not found once", {FakeResponse::text(404, "gone"), FakeResponse::file(kContent)},
                     false, true, 2, 2});
    cases.push_back({"server error once", {FakeResponse::text(500, "busy"), FakeResponse::file(kContent)},
                     false, true, 2, 1});
    // Two failed replies but only two link calls: the first link and one fresh one, so with reget
    // on not every retry asks the storage again.
    cases.push_back({"server errors with reget",
                     {FakeResponse::text(500, "busy"), FakeResponse::text(503, "busy"),
                      FakeResponse::file(kContent)},
                     true, true, 3, 2});
    // A busy or restarting storage is waited for, and not held against the file.
    cases.push_back({"server down", {FakeResponse::text(500, "down")}, false, false, 5, 1, false,
                     "500 Internal Server Error"});
    cases.push_back({"too many requests", {FakeResponse::text(429, "slow down")}, false, false, 5, 1, false,
                     "429 Too Many Requests"});
    // A 403 is retried as often as a server error, but giving up on it counts against the file.
    // Enough such reads mark the entry corrupted, as the next test shows.
    cases.push_back({"refused", {FakeResponse::text(403, "no")}, false, false, 5, 1, true, "403 Forbidden"});
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        // A path for each case keeps its request count apart from those of the others.
        const std::string path = "/r/case" + std::to_string(i);
        link_to(path);
        answer(path, c.replies);
        {
            std::lock_guard lock(script->mutex);
            script->reget = c.reget;
        }
        // The file is shared by all cases. Without this the read would go on using the link cached
        // in the case before.
        file->clear_download_urls();
        // Failures add up over the cases, so the check below compares with the count before this
        // read rather than with zero.
        const auto failures = file->get_read_failures();
        auto got = read(0, 10);
        EXPECT_EQ(got.has_value(), c.ok) << c.name;
        if (got) {
            EXPECT_EQ(text_of(*got), kContent.substr(0, 10)) << c.name;
        }
        EXPECT_EQ(requests_to(path), c.requests) << c.name;
        EXPECT_EQ(storage->link_calls(), c.link_calls) << c.name;
        EXPECT_EQ(file->get_read_failures(), failures + (c.counted ? 1 : 0)) << c.name;
        if (!got) {
            EXPECT_EQ(got.error(), CoreError(ErrorKind::GeneralFailure,
                                             "read_from_url /acc/s.bin error, response status code " + c.status))
                << c.name;
        }
    }
    EXPECT_NE(testing::logged_text().find(
                  "read_from_url /acc/s.bin err status: 500 Internal Server Error msg: down"),
              std::string::npos);
}

// Each read gives up after five requests, and the entry is still good before the sixth, so 6 * 5 =
// 30 requests are made in all. The read after that is refused with InvalidData and sends nothing,
// which keeps the count at 30.
TEST_F(ReadFromUrl, AnEntryWhoseReadsGaveUpTooOftenIsCorrupted) {
    link_to("/r/dead?access_token=top-secret-value");
    answer("/r/dead", {FakeResponse::text(403, "forbidden")});
    for (int i = 0; i < 6; ++i) {
        EXPECT_FALSE(file->is_corrupted()) << i;
        EXPECT_FALSE(read(0, 10)) << i;
    }
    EXPECT_TRUE(file->is_corrupted());
    auto after = testing::run(entry_read(*file, 1, 0, 10));
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error().kind(), ErrorKind::InvalidData);
    EXPECT_EQ(requests_to("/r/dead"), 30u);
    const std::string log = testing::logged_text();
    EXPECT_NE(log.find("after 5 retries GeneralFailure"), std::string::npos);
    EXPECT_NE(log.find(", set entry corrupted"), std::string::npos);
    // The token in the link's query and the bearer token from the headers must both be missing
    // from the log, although this test logs every failed read.
    EXPECT_EQ(log.find("top-secret-value"), std::string::npos);
    EXPECT_EQ(log.find("secret-token"), std::string::npos);
}

// A proxy answering 502 while its back end restarts: reads give up, each
// after waiting longer between its tries, and the file stays readable.
TEST_F(ReadFromUrl, ABusyStorageIsAskedLessOftenAndNeverCorruptsTheEntry) {
    link_to("/r/busy");
    answer("/r/busy", {FakeResponse::text(502, "bad gateway")});
    // Ten give-ups are more than the six that corrupt an entry answering 403. The wait is the same
    // for each read, so the growing pauses start afresh every time and do not carry over.
    for (int i = 0; i < 10; ++i) {
        const auto before = manual.now();
        EXPECT_FALSE(read(0, 10)) << i;
        // 100 + 200 + 400 + 800 ms between the five tries, then the 1 s
        // pause of a give-up.
        EXPECT_EQ(manual.now() - before, std::chrono::milliseconds(2500)) << i;
    }
    EXPECT_FALSE(file->is_corrupted());
    EXPECT_EQ(file->get_read_failures(), 0u);
    answer("/r/busy", {FakeResponse::file(kContent)});
    auto got = read(0, 10);
    ASSERT_TRUE(got) << got.error().display();
    EXPECT_EQ(text_of(*got), kContent.substr(0, 10));
}

// A connection dropped without a reply has no status to judge. It is reported as HttpClientError
// after one request, with no retry and no count against the file.
TEST_F(ReadFromUrl, ARequestThatCannotBeSentFailsAtOnce) {
    link_to("/r/drop");
    answer("/r/drop", {FakeResponse::dropped()});
    auto got = read(0, 10);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), ErrorKind::HttpClientError);
    EXPECT_EQ(requests_to("/r/drop"), 1u);
    EXPECT_EQ(file->get_read_failures(), 0u);
}

// Every case asks for 10 bytes, so from offset 5 the range is 5-14. A 200 with the whole file is
// usable only from offset 0, where its first 10 bytes are the ones asked for. From offset 5 the
// same reply is refused, since its bytes start at the wrong place.
TEST_F(ReadFromUrl, AReplyMustStayWithinTheAskedRange) {
    struct Case {
        std::string name;
        FakeResponse reply;
        std::uint64_t offset;
        std::optional<std::string> body;  // none: an error
    };
    std::vector<Case> cases;
    cases.push_back({"whole file for a range from 0 is cut", FakeResponse::text(200, kContent), 0,
                     kContent.substr(0, 10)});
    cases.push_back({"whole file for a later range", FakeResponse::text(200, kContent), 5, std::nullopt});
    // The header names the right range but the body has all 36 bytes, so the length of the body is
    // checked as well as the header.
    cases.push_back({"partial reply longer than asked",
                     FakeResponse::text(206, kContent).with_header("Content-Range", "bytes 5-14/36"), 5,
                     std::nullopt});
    cases.push_back({"partial reply for another start",
                     FakeResponse::text(206, kContent.substr(0, 10))
                         .with_header("Content-Range", "bytes 0-9/36"),
                     5, std::nullopt});
    // Fewer bytes than asked are accepted when they start at the right offset: 5-8 returns 4
    // bytes, and the caller must be ready for a short result.
    cases.push_back({"short partial reply",
                     FakeResponse::text(206, kContent.substr(5, 4))
                         .with_header("Content-Range", "bytes 5-8/36"),
                     5, kContent.substr(5, 4)});
    cases.push_back({"redirect without location", FakeResponse::empty(302), 5, std::nullopt});
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        const std::string path = "/r/reply" + std::to_string(i);
        link_to(path);
        answer(path, {c.reply});
        file->clear_download_urls();
        auto got = read(c.offset, 10);
        if (c.body) {
            ASSERT_TRUE(got) << c.name << ": " << got.error().display();
            EXPECT_EQ(text_of(*got), *c.body) << c.name;
        } else {
            // A reply without the asked range is a failed attempt: retried
            // with a fresh link, then given up.
            ASSERT_FALSE(got) << c.name;
            EXPECT_EQ(got.error().kind(), ErrorKind::GeneralFailure) << c.name;
        }
    }
}

TEST_F(ReadFromUrl, NoLinkNoRead) {
    {
        // The inner block releases the mutex before the read starts, because the read calls the
        // storage that shares this script.
        std::lock_guard lock(script->mutex);
        script->links = {std::unexpected(CoreError(ErrorKind::NotFound, "no link"))};
    }
    auto got = read(0, 10);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), ErrorKind::Download);
    EXPECT_NE(got.error().display().find(
                  "read_from_url for \"/acc/s.bin\": get_download_url error: download error Recoverable error: NotFound no link"),
              std::string::npos)
        << got.error().display();
    // A failed link request must leave nothing in the cache, so that the next read asks the
    // storage again.
    EXPECT_TRUE(file->get_download_urls().empty());

    // An entry of the base file system has no HTTP link to read from. read_from_url reports that
    // as a Download error, the same kind as a link that could not be fetched.
    const EntryPtr local = std::make_shared<Entry>(Entry::make(
        EntryAttr::make("/tmp/x", "x", FileType::RegularFile), *get_base_fs_api()));
    auto not_http = testing::run(read_from_url(*local, 0, 1, std::nullopt));
    ASSERT_FALSE(not_http);
    EXPECT_EQ(not_http.error().kind(), ErrorKind::Download);
}

}  // namespace
}  // namespace cloudapi
