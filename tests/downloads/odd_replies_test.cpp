// Fetches against servers that answer oddly: a whole file for a range, a
// wrong range, a wrong file length, a stale link, redirects to other
// hosts, a body cut short, and replies that stall.
#include <gtest/gtest.h>

#include <future>

#include "crypt/file_format.hpp"
#include "storages/crypted/crypted_api.hpp"
#include "transfers/download/downloader_table.hpp"
#include "vfs/crypt/crypt_context.hpp"
#include "vfs/entry/read.hpp"
#include "vfs/entry/tunables.hpp"
#include "downloads_support.hpp"

namespace cloudapi {

using cloudapi::kit::CoreError;
using cloudapi::kit::ErrorKind;
using cloudapi::kit::Result;
using cloudapi::kit::VPath;
using cloudapi::transfers::download::DownloadThread;
using cloudapi::transfers::download::DownloaderPtr;
using cloudapi::transfers::download::downloaders;
using cloudapi::transfers::download::lazy_read;
using cloudapi::transfers::download::stop_downloader;
using cloudapi::vfs::entry::EntryPtr;
using cloudapi::vfs::entry::ReaderKind;
using cloudapi::vfs::entry::download_file_retry_times;

namespace {

using testing::eventually;
using testing::FakeRequest;
using testing::FakeResponse;
using testing::ScopedRegistration;
using testing::ScriptedUrlProvider;

// Runs real Downloaders against a fake HTTP server whose replies are scripted per path. A test
// makes a file with make_file(), which also sets the storage's link, then scripts the replies with
// answer() and reads. It checks the bytes or the error, and often also the requests the server
// saw, the file's failure count or the end of the download threads. Downloaders live in a table
// shared by the process and keyed by path, so tests that go through several files take each one
// out before the next.
constexpr std::uint64_t kOddMiB = 1048576;

// Each byte is worked out from its index, so the server's replies and the expected content agree
// without sharing a buffer.
std::string odd_reply_pattern(std::uint64_t size) {
    std::string out(size, '\0');
    for (std::uint64_t i = 0; i < size; ++i) out[i] = testing::fake_pattern_byte(i);
    return out;
}

class OddReplies : public testing::EntryTest {
protected:
    // Needs `file` to be set, so a test of this fixture must call make_file(). It handles the last
    // file alone; loops that replace `file` remove the earlier Downloaders themselves.
    void TearDown() override {
        if (const auto downloader = downloaders().remove(VPath(file->get_path()))) {
            stop_downloader(*downloader);
        }
        EntryTest::TearDown();
    }

    // The scripted file (a fresh name per test) of `size` pattern bytes,
    // linked to `path` on the fake server.
    void make_file(std::uint64_t size, const std::string& path) {
        content = odd_reply_pattern(size);
        const std::string id = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        file = testing::scripted_file(*storage, *acc, id, size);
        std::lock_guard lock(script->mutex);
        script->links = {vfs::provider::DownloadUrl{server.url(path), {}, std::nullopt}};
    }

    // The server answers `path` with `replies` in turn, the last for ever after.
    void answer(testing::FakeHttpServer& on, const std::string& path, std::vector<FakeResponse> replies) {
        // The handler keeps its own counter. With two replies the index runs 0, 1, 1 and so on.
        // `replies` must not be empty, as size() - 1 would then wrap around.
        on.on("GET", path, [replies, n = std::size_t{0}](const FakeRequest&) mutable {
            return replies[std::min(n++, replies.size() - 1)];
        });
    }

    Result<std::vector<std::uint8_t>> read(std::uint64_t offset, std::uint64_t length) {
        return testing::run(lazy_read(*file, 1, offset, length));
    }

    // Null if the table has no Downloader for the file's path.
    DownloaderPtr downloader() const { return downloaders().find(VPath(file->get_path())); }

    std::shared_ptr<ScriptedUrlProvider::Script> script = std::make_shared<ScriptedUrlProvider::Script>();
    std::shared_ptr<ScriptedUrlProvider> storage = std::make_shared<ScriptedUrlProvider>(script);
    ScopedRegistration scripted{storage, "/scripted"};
    EntryPtr file;
    std::string content;
};

TEST_F(OddReplies, AWholeFileIsTakenForARangeFromZeroOnlyAndCutThere) {
    make_file(3 * kOddMiB, "/r/whole");
    // The status is 200 rather than 206, so the body starts at byte 0 whatever was asked. For a
    // read from 0 those are the right bytes, and the rest only has to be cut off. The next test
    // sends the same reply to a read from 1 MiB, where it must fail.
    answer(server, "/r/whole", {FakeResponse::text(200, odd_reply_pattern(3 * kOddMiB))});
    auto head = read(0, 100);
    ASSERT_TRUE(head) << head.error().display();
    EXPECT_EQ(testing::text_of(*head), content.substr(0, 100));
}

TEST_F(OddReplies, RepliesWithTheWrongRangeEndInACorruptedFileNotEndlessRetries) {
    struct Case {
        std::string name;
        FakeResponse reply;
    };
    // The reads start at byte 1048576. The first reply starts at byte 0 without saying so, while
    // the second names bytes 0-999 in its header. Its total, 3145728, is the file's true length,
    // so the start is what is wrong.
    const std::vector<Case> cases = {
        {"whole file for a later range", FakeResponse::text(200, odd_reply_pattern(3 * kOddMiB))},
        {"another first byte",
         FakeResponse::text(206, odd_reply_pattern(1000)).with_header("Content-Range", "bytes 0-999/3145728")},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const std::string path = "/r/wrong" + std::to_string(i);
        make_file(3 * kOddMiB, path);
        // make_file() names the file after the test, so both cases would get the same name. This
        // gives each its own file, with its own failure count and Downloader, while the link set
        // above stays in use.
        file = testing::scripted_file(*storage, *acc, "wrong" + std::to_string(i), 3 * kOddMiB);
        answer(server, path, {cases[i].reply});
        // Each read ends with its fetch's failure; enough of them mark the
        // file corrupted, and a read then ends at once.
        bool every_read_failed = true;
        for (int n = 0; n < 50 && !file->is_corrupted(); ++n) {
            // Once a read succeeds the flag stays false and && skips the later reads, so the loop
            // runs out quickly and the check below reports it.
            every_read_failed = every_read_failed && !read(kOddMiB, 100);
        }
        EXPECT_TRUE(every_read_failed) << cases[i].name;
        EXPECT_TRUE(file->is_corrupted()) << cases[i].name;
        auto got = read(kOddMiB, 100);
        ASSERT_FALSE(got) << cases[i].name;
        EXPECT_EQ(got.error().kind(), ErrorKind::InvalidData) << cases[i].name;
        const auto stopped = downloader();
        ASSERT_TRUE(stopped) << cases[i].name;
        EXPECT_TRUE(eventually([&] { return stopped->count_download_threads() == 0; })) << cases[i].name;
        // With the threads gone, the number of requests has to stand still: half a second later
        // the server must have seen no more.
        const std::size_t asked = server.requests("GET", path).size();
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        EXPECT_EQ(server.requests("GET", path).size(), asked) << cases[i].name;
        EXPECT_GE(storage->link_calls(), 2u) << cases[i].name;
        // The threads have ended by now, so taking the Downloader out of the table is enough.
        downloaders().remove(VPath(file->get_path()));
    }
}

// A server that refuses the file: the failed reads of its own readers mark
// it corrupted in the end; a copy's reads fail as often and leave it as it
// was, so that it reads again once the server answers.
TEST_F(OddReplies, RefusedReadsMarkTheFileCorruptedForItsOwnReadersOnly) {
    const std::size_t limit = download_file_retry_times();
    // Requests for more failed reads than the limit allows.
    const std::size_t enough = (limit + 1) * limit;
    for (const ReaderKind reader : {ReaderKind::Copy, ReaderKind::Own}) {
        const bool own = reader == ReaderKind::Own;
        const std::string name = own ? "refused-own" : "refused-copy";
        make_file(5000, "/r/" + name);
        file = testing::scripted_file(*storage, *acc, name, 5000);
        answer(server, "/r/" + name, {FakeResponse::text(403, "refused")});
        bool every_read_failed = true;
        for (int i = 0; i < 50; ++i) {
            // The two kinds need different ends. An own reader goes on until the file is marked; a
            // copy does not mark it, so the requests are counted instead. With a limit of 2,
            // enough is 3 * 2 = 6, and the copy stops once a seventh request is seen. The 50
            // rounds bound the loop if neither happens.
            if (own ? file->is_corrupted() : server.requests("GET", "/r/" + name).size() > enough) break;
            every_read_failed = every_read_failed && !testing::run(lazy_read(*file, 1, 0, 100, reader));
        }
        EXPECT_TRUE(every_read_failed) << name;
        if (own) {
            EXPECT_TRUE(file->is_corrupted()) << name;
        } else {
            EXPECT_GT(server.requests("GET", "/r/" + name).size(), enough);
            EXPECT_FALSE(file->is_corrupted());
            EXPECT_EQ(file->get_read_failures(), 0u);
            // Replaces the refusing answer on the same path. The file object is the same too, so
            // the read below succeeds only if the copy's failures left no mark on it.
            server.on("GET", "/r/" + name, FakeResponse::file(content));
            auto again = testing::run(lazy_read(*file, 1, 10, 100));
            ASSERT_TRUE(again) << again.error().display();
            EXPECT_EQ(testing::text_of(*again), content.substr(10, 100));
        }
        // Done within the loop because the next round replaces `file`, and TearDown() would then
        // miss this Downloader.
        if (const auto held = downloaders().remove(VPath(file->get_path()))) stop_downloader(*held);
    }
}

// The view of a file in an unlocked encrypted folder reads its stored file
// with its own reader's kind: a copy out of the folder that meets a refusing
// server fails and retries, and the stored file stays readable for the
// folder's own readers, who alone mark it corrupted.
TEST_F(OddReplies, ReadsThroughAnEncryptedViewKeepTheReaderKind) {
    const std::size_t limit = download_file_retry_times();
    const std::size_t enough = (limit + 1) * limit;
    constexpr std::uint64_t kPlainSize = 5000;
    struct Case {
        const char* name;
        ReaderKind reader;
        bool direct;
    };
    for (const Case& row : {Case{"sealed-copy", ReaderKind::Copy, false},
                            Case{"sealed-copy-direct", ReaderKind::Copy, true},
                            Case{"sealed-own", ReaderKind::Own, false}}) {
        SCOPED_TRACE(row.name);
        const bool own = row.reader == ReaderKind::Own;
        // The stored file and its view differ in size: the server's file has the size that 5000
        // plain bytes take up when stored, and the view is given 5000 itself further down.
        const std::uint64_t stored_size = crypt::stored_size_for(kPlainSize);
        make_file(stored_size, std::string("/r/") + row.name);
        file = testing::scripted_file(*storage, *acc, row.name, stored_size);
        answer(server, std::string("/r/") + row.name, {FakeResponse::text(403, "refused")});
        auto info = crypt::new_crypt_info("vault password");
        ASSERT_TRUE(info);
        auto context = std::make_shared<vfs::crypt::CryptContext>(vfs::crypt::CryptContext{"vault password", *file});
        // The header is put into the cache by hand. The server refuses the stored file, so it
        // could not be read from there.
        context->state->header_cache.set(*info);
        vfs::crypt::set_plain_size(*context, kPlainSize);
        auto view = std::make_shared<vfs::entry::Entry>(
            vfs::entry::Entry::make(file->get_attr(), *storages::crypted::get_crypted_api()));
        // The view was made from the stored file's attributes, so it starts out with the stored
        // size, which this replaces with the plain one.
        view->set_size(kPlainSize);
        vfs::crypt::link_decrypted_view(*file, *view, context);
        view->set_parent(*acc);
        // Hides the fixture's read(), which would read the stored file itself. Both branches go
        // through the view and pass the reader's kind on; they differ in the function that has to
        // carry it down to the stored file.
        const auto read = [&] {
            if (row.direct) return testing::run(vfs::entry::read_file_range(*view, 0, 100, row.reader));
            return testing::run(vfs::entry::entry_read(*view, 1, 0, 100, row.reader));
        };
        const std::string stored_path = std::string("/r/") + row.name;
        bool every_read_failed = true;
        for (int i = 0; i < 50; ++i) {
            // Both conditions look at the stored file, since that is what the server is asked for
            // and what gets marked, though the reads are made on the view.
            if (own ? file->is_corrupted() : server.requests("GET", stored_path).size() > enough) break;
            every_read_failed = every_read_failed && !read();
        }
        EXPECT_TRUE(every_read_failed);
        EXPECT_EQ(file->is_corrupted(), own);
        if (!own) {
            EXPECT_GT(server.requests("GET", stored_path).size(), enough);
            EXPECT_EQ(file->get_read_failures(), 0u);
        }
        // The Downloader is found under the stored file's path, not the view's.
        if (const auto held = downloaders().remove(VPath(file->get_path()))) stop_downloader(*held);
    }
}

TEST_F(OddReplies, AnotherFileLengthEndsTheThreadsWithAFatalError) {
    // The entry says 4999 bytes and the reply's header says 5000 in all. The range 0-4998 and the
    // body fit the entry, so the total alone gives the difference away.
    make_file(4999, "/r/length");
    answer(server, "/r/length",
           {FakeResponse::text(206, odd_reply_pattern(4999)).with_header("Content-Range", "bytes 0-4998/5000")});
    // The file's folder is listed again, and its storage (whose listings
    // hold nothing here) no longer has the file: the read says so.
    auto got = read(0, 100);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), ErrorKind::NotFound) << got.error().display();
    // Holding this pointer also keeps the old Downloader alive to the end of the test, so a new
    // one cannot get the same address and the last comparison means something.
    const auto ended = downloader();
    EXPECT_TRUE(eventually([&] { return ended->count_download_threads() == 0; }));
    // Its handles keep the error; a new open gets a Downloader of its own.
    auto again = read(0, 100);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), got.error());
    // The new Downloader takes the old one's place in the table, where TearDown() finds and stops
    // it.
    auto fresh = downloaders().get_or_create(*file);
    ASSERT_TRUE(fresh);
    EXPECT_NE(*fresh, ended);
}

TEST_F(OddReplies, AStaleLinkIsReplacedAndAGoodReadClearsTheFailureCount) {
    make_file(5000, "/r/gone");
    {
        // Two links for two calls: the first leads to the 404, and the next call gets the working
        // one. This replaces the single link from make_file().
        std::lock_guard lock(script->mutex);
        script->links = {vfs::provider::DownloadUrl{server.url("/r/gone"), {}, std::nullopt},
                         vfs::provider::DownloadUrl{server.url("/r/file"), {}, std::nullopt}};
    }
    answer(server, "/r/gone", {FakeResponse::text(404, "gone")});
    server.on("GET", "/r/file", FakeResponse::file(content));
    // The count starts at 2, so finding 0 at the end shows that the good read reset it, not merely
    // that nothing was counted.
    file->note_read_failure();
    file->note_read_failure();
    auto got = read(10, 100);
    ASSERT_TRUE(got) << got.error().display();
    EXPECT_EQ(testing::text_of(*got), content.substr(10, 100));
    EXPECT_EQ(storage->link_calls(), 2u);
    EXPECT_EQ(file->get_read_failures(), 0u);
}

TEST_F(OddReplies, ReadAheadGoesOnOnceTheReadsRangeOpenedAfterAFailedOpening) {
    // Longer than one range (32 MiB), so that read-ahead has a range of its own.
    make_file(33 * kOddMiB, "/r/gone");
    {
        std::lock_guard lock(script->mutex);
        script->links = {vfs::provider::DownloadUrl{server.url("/r/gone"), {}, std::nullopt},
                         vfs::provider::DownloadUrl{server.url("/r/file"), {}, std::nullopt}};
    }
    answer(server, "/r/gone", {FakeResponse::text(404, "gone")});
    server.on("GET", "/r/file", FakeResponse::file(content));
    auto got = read(10, 100);
    ASSERT_TRUE(got) << got.error().display();
    EXPECT_EQ(testing::text_of(*got), content.substr(10, 100));
    // Read-ahead waits only while a read's range is opening: the failed
    // opening was counted out too, so nothing holds it back.
    const auto held = downloader();
    EXPECT_TRUE(eventually([&] { return held->opening_requests.load() == 0; }));
    // The read's own range starts at byte 10, so a request on this path with another start must
    // come from read-ahead. The dash in the prefix matters: without it "bytes=100-" would match as
    // well.
    EXPECT_TRUE(eventually([&] {
        for (const auto& request : server.requests("GET", "/r/file")) {
            const auto range = request.header("range");
            if (range && !range->starts_with("bytes=10-")) return true;
        }
        return false;
    }));
}

TEST_F(OddReplies, CredentialsDoNotFollowARedirectToAnotherHost) {
    testing::FakeHttpServer other;
    make_file(5000, "/r/hop1");
    {
        std::lock_guard lock(script->mutex);
        script->headers = {{"authorization", "Bearer secret"}, {"cookie", "session=1"}, {"x-app", "7"}};
    }
    // The first redirect stays on the same server and the second leaves it, so the headers can be
    // compared after each step. Authorization is gone after the first already, the cookie goes
    // with the change of host, and x-app lasts to the end.
    answer(server, "/r/hop1", {FakeResponse::redirect(302, "/r/hop2")});
    answer(server, "/r/hop2", {FakeResponse::redirect(302, other.url("/r/file"))});
    other.on("GET", "/r/file", FakeResponse::file(content));
    auto got = read(0, 100);
    ASSERT_TRUE(got) << got.error().display();
    EXPECT_EQ(testing::text_of(*got), content.substr(0, 100));
    const auto first = server.requests("GET", "/r/hop1").at(0);
    EXPECT_EQ(first.header("authorization"), "Bearer secret");
    const auto same_host = server.requests("GET", "/r/hop2").at(0);
    EXPECT_FALSE(same_host.header("authorization"));
    EXPECT_EQ(same_host.header("cookie"), "session=1");
    const auto moved = other.requests("GET", "/r/file").at(0);
    EXPECT_FALSE(moved.header("authorization"));
    EXPECT_FALSE(moved.header("cookie"));
    EXPECT_EQ(moved.header("x-app"), "7");
}

TEST_F(OddReplies, ABodyCutShortIsFetchedAgain) {
    make_file(3 * kOddMiB, "/r/cut");
    // The read wants 300000 bytes and the first reply breaks off after 100000, so it cannot be met
    // without a second fetch. The comparison also shows that the parts were joined at the right
    // place.
    answer(server, "/r/cut", {FakeResponse::file(odd_reply_pattern(3 * kOddMiB)).with_drop_after(100000),
                              FakeResponse::file(odd_reply_pattern(3 * kOddMiB))});
    auto got = read(kOddMiB, 300000);
    ASSERT_TRUE(got) << got.error().display();
    EXPECT_TRUE(testing::text_of(*got) == content.substr(kOddMiB, 300000));
}

TEST_F(OddReplies, AReadGetsItsBytesBeforeTheirChunkIsWhole) {
    // Every reply breaks off after 200 KiB, short of a whole chunk (512
    // KiB): a read that lies within those bytes is answered all the same.
    make_file(3 * kOddMiB, "/r/early");
    // The single reply is repeated for ever, so no retry can complete a chunk. The read ends at
    // byte 103399, well inside the 204800 bytes that do arrive.
    answer(server, "/r/early", {FakeResponse::file(odd_reply_pattern(3 * kOddMiB)).with_drop_after(200 * 1024)});
    auto got = read(1000, 100 * 1024);
    ASSERT_TRUE(got) << got.error().display();
    EXPECT_TRUE(testing::text_of(*got) == content.substr(1000, 100 * 1024));
}

TEST_F(OddReplies, AStalledReplyTimesOutAndAStopCutsIt) {
    make_file(5000, "/r/stall");
    // A piece takes 60 s, far beyond the 2 s that a read waits, so the first read must end by its
    // timeout.
    answer(server, "/r/stall", {FakeResponse::file(odd_reply_pattern(5000)).with_piece_delay(std::chrono::seconds(60))});
    auto timed_out = read(0, 100);
    ASSERT_FALSE(timed_out);
    EXPECT_TRUE(timed_out.error().message().starts_with("read data timeout, error Recoverable(")) << timed_out.error().display();

    auto waiting = std::async(std::launch::async, [&] { return read(200, 100); });
    const auto held = downloader();
    // The stop must meet a read that is already waiting, so the test holds back until the one from
    // byte 200 is at the head of the queue. The lock is needed because the reader and the threads
    // change that queue.
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(held->requests_mutex);
        return !held->requests.empty() && held->requests.front()->start == 200;
    }));
    // Weak pointers, because shared ones would keep the threads' objects alive and they could not
    // expire below.
    std::vector<std::weak_ptr<DownloadThread>> threads;
    for (const auto& thread : held->thread_list()) threads.push_back(thread);
    stop_downloader(*held);
    auto stopped = waiting.get();
    ASSERT_FALSE(stopped);
    // The message tells the two endings apart: a read cut by the stop reports 0 bytes, not a
    // timeout.
    EXPECT_TRUE(stopped.error().message().starts_with("read data returned 0 bytes")) << stopped.error().display();
    for (const auto& thread : threads) {
        // eventually() waits 20 s at most, less than the 60 s of the stalled reply, so the threads
        // must have been cut off rather than have waited it out.
        EXPECT_TRUE(eventually([&] { return thread.expired(); }));
    }
}

}  // namespace
}  // namespace cloudapi
