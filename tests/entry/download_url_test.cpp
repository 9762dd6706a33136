// The per-entry cache of download links: which record a look-up answers
// with, background refreshes, one fetch per burst, pruning and replacing.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "vfs/entry/download_url.hpp"
#include "entry_test_support.hpp"

namespace cloudapi {

using cloudapi::kit::CoreError;
using cloudapi::kit::ErrorKind;
using cloudapi::kit::FileTime;
using cloudapi::kit::ManualClock;
using cloudapi::kit::Result;
using cloudapi::kit::ScopedClock;
using cloudapi::kit::kFileTimeTicksPerSecond;
using cloudapi::kit::main_runtime;
using cloudapi::vfs::entry::Entry;
using cloudapi::vfs::entry::EntryAttr;
using cloudapi::vfs::entry::EntryPtr;
using cloudapi::vfs::entry::FileType;
using cloudapi::vfs::entry::FlagCell;
using cloudapi::vfs::entry::download_error;
using cloudapi::vfs::entry::download_url_now;
using cloudapi::vfs::entry::get_download_url_cached;

namespace {

using testing::ScopedRegistration;
using testing::ScriptedUrlProvider;

// Runs look-ups for one file against a scripted storage while the clock stands still. The members
// are built in the order written: the clock before the scope that installs it, the script before
// the storage that reads it, and the storage before its registration and the file made for it.
class DownloadUrls : public ::testing::Test {
protected:
    // A record that expires `seconds` from now (negative: already expired),
    // or never.
    vfs::provider::DownloadUrl record(const std::string& url, std::optional<std::int64_t> seconds) const {
        std::optional<FileTime> expiry;
        if (seconds) {
            // The sum is done in signed numbers so that -5 gives a time five seconds before now
            // instead of wrapping round.
            expiry = static_cast<FileTime>(static_cast<std::int64_t>(download_url_now()) +
                                           *seconds * static_cast<std::int64_t>(kFileTimeTicksPerSecond));
        }
        return vfs::provider::DownloadUrl{url, {}, expiry};
    }

    std::vector<std::string> urls() const {
        std::vector<std::string> out;
        for (const auto& r : file->get_download_urls()) out.push_back(r.url);
        return out;
    }

    // Goes through replace_download_url because store_download_url drops records close to expiry,
    // which some cases need in the cache. A link not yet present is appended, so the records keep
    // the given order; two records with the same link would end up as one.
    void fill(const std::vector<vfs::provider::DownloadUrl>& records) {
        file->clear_download_urls();
        for (const auto& r : records) file->replace_download_url(r.url, r);
    }

    ManualClock manual;
    ScopedClock scoped{manual};
    std::shared_ptr<ScriptedUrlProvider::Script> script = [] {
        auto s = std::make_shared<ScriptedUrlProvider::Script>();
        s->links = {vfs::provider::DownloadUrl{"http://fresh", {}, std::nullopt}};
        return s;
    }();
    std::shared_ptr<ScriptedUrlProvider> storage = std::make_shared<ScriptedUrlProvider>(script);
    ScopedRegistration registered{storage, "/scripted"};
    EntryPtr file = std::make_shared<Entry>(
        Entry::make(EntryAttr::make("f", "f.bin", FileType::RegularFile), *storage));
};

TEST_F(DownloadUrls, TheLookUpWalksTheRecordsKeepingTheLargestValiditySeen) {
    struct Case {
        std::string name;
        std::vector<vfs::provider::DownloadUrl> cached;
        std::string answer;
        bool refreshed_in_background;
        bool fetched;
    };
    // With one record, 20 s left is answered as it is, 10 s left is answered while a refresh runs
    // behind it, and an expired one makes the caller wait for a fetch. In both two-record cases
    // the later record is the answer, and the 10 s seen on either of them leads to a background
    // refresh.
    const std::vector<Case> cases{
        {"no expiry", {record("http://forever", std::nullopt)}, "http://forever", false, false},
        {"20 s left", {record("http://twenty", 20)}, "http://twenty", false, false},
        {"10 s left", {record("http://ten", 10)}, "http://ten", true, false},
        {"expired", {record("http://old", -5)}, "http://fresh", false, true},
        {"10 s, then expired", {record("http://ten", 10), record("http://old", -5)}, "http://old", true,
         false},
        {"expired, then 10 s", {record("http://old", -5), record("http://ten", 10)}, "http://ten", true,
         false},
        {"empty", {}, "http://fresh", false, true},
    };
    for (const auto& c : cases) {
        fill(c.cached);
        // The storage counts its calls across all cases, so each case looks only at the
        // difference.
        const std::size_t calls = storage->link_calls();
        auto got = testing::run(get_download_url_cached(*file));
        ASSERT_TRUE(got) << c.name;
        EXPECT_EQ(got->url, c.answer) << c.name;
        if (c.refreshed_in_background) {
            // The look-up returns without waiting for its refresh. Waiting for the flag to drop
            // keeps a late result from landing in the cache that the next case fills, and lets the
            // call count settle.
            testing::run(testing::wait_until([&] {
                return !file->get_shared_flag(FlagCell::DownloadUrlRefreshing);
            }));
            EXPECT_EQ(urls().back(), "http://fresh") << c.name;
        }
        EXPECT_EQ(storage->link_calls() - calls, c.refreshed_in_background || c.fetched ? 1u : 0u)
            << c.name;
    }
}

// The cache starts empty, so all eight look-ups need the link. The scripted storage yields several
// times before it answers, which gives the others time to arrive while the first fetch is still
// pending.
TEST_F(DownloadUrls, ABurstOfLookUpsCausesOneFetch) {
    std::vector<std::future<Result<vfs::provider::DownloadUrl>>> lookups;
    for (int i = 0; i < 8; ++i) {
        lookups.push_back(boost::asio::co_spawn(main_runtime().executor(),
                                                get_download_url_cached(*file),
                                                boost::asio::use_future));
    }
    for (auto& lookup : lookups) {
        auto got = lookup.get();
        ASSERT_TRUE(got);
        EXPECT_EQ(got->url, "http://fresh");
    }
    EXPECT_EQ(storage->link_calls(), 1u);
    // The one result is also stored once, not once per caller.
    EXPECT_EQ(urls(), std::vector<std::string>{"http://fresh"});
}

TEST_F(DownloadUrls, StoringALinkDropsTheRecordsThatExpireWithin15Seconds) {
    // The clock does not move between here and the store, so the 15 s record sits exactly on the
    // limit. It stays, while those with 10 s and -1 s go: only less than 15 s is dropped. A record
    // without expiry is kept.
    fill({record("http://forever", std::nullopt), record("http://twenty", 20),
          record("http://fifteen", 15), record("http://ten", 10), record("http://old", -1)});
    file->store_download_url(record("http://new", 60), download_url_now());
    EXPECT_EQ(urls(), (std::vector<std::string>{"http://forever", "http://twenty", "http://fifteen",
                                                 "http://new"}));
}

TEST_F(DownloadUrls, ReplacingALinkRemovesEveryRecordOfIt) {
    fill({record("http://a", std::nullopt), record("http://b", 30)});
    file->replace_download_url("http://b", record("http://b", 30));
    file->store_download_url(record("http://a", std::nullopt), download_url_now());
    EXPECT_EQ(urls(), (std::vector<std::string>{"http://a", "http://b", "http://a"}));
    file->replace_download_url("http://a", record("http://c", std::nullopt));
    EXPECT_EQ(urls(), (std::vector<std::string>{"http://b", "http://c"}));
    // A link that no record holds removes nothing, and the new record is still added.
    file->replace_download_url("http://none", record("http://d", std::nullopt));
    EXPECT_EQ(urls(), (std::vector<std::string>{"http://b", "http://c", "http://d"}));
    file->replace_single_record(record("http://only", std::nullopt));
    EXPECT_EQ(urls(), std::vector<std::string>{"http://only"});
}

TEST_F(DownloadUrls, AFailedFetchLeavesTheCacheAsItWas) {
    fill({record("http://old", -5)});
    {
        // The storage reads its links under this mutex. The lock has its own block because the
        // look-up below takes the same mutex and could not finish while the test held it.
        std::lock_guard lock(script->mutex);
        script->links = {std::unexpected(CoreError(ErrorKind::NotFound, "gone"))};
    }
    auto got = testing::run(get_download_url_cached(*file));
    ASSERT_FALSE(got);
    // The caller gets the storage's error wrapped as a download error, with its kind and message
    // joined in the text.
    EXPECT_EQ(got.error(), download_error("NotFound gone"));
    EXPECT_EQ(urls(), std::vector<std::string>{"http://old"});
}

}  // namespace
}  // namespace cloudapi
