// The entry's shared state keeps its rarely used fields in blocks allocated
// on first use: what one handle sets there must be seen through every other
// handle, a block must be created once even when several threads need it at
// the same moment, and the shared account names must stay those of the
// entry's own account.
#include <gtest/gtest.h>

#include <functional>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "vfs/provider/cloud_api_registry.hpp"
#include "vfs/crypt/crypt_context.hpp"
#include "vfs/entry/entry.hpp"
#include "support/fake_provider.hpp"
#include "kit/async_mutex.hpp"

namespace cloudapi {

using cloudapi::kit::AsyncMutex;
using cloudapi::vfs::crypt::CryptContext;
using cloudapi::vfs::entry::Entry;
using cloudapi::vfs::entry::EntryAttr;
using cloudapi::vfs::entry::EntryHashes;
using cloudapi::vfs::entry::FileType;
using cloudapi::vfs::entry::HashKind;
using cloudapi::vfs::entry::TextCell;
using cloudapi::vfs::entry::WeakEntry;
using cloudapi::vfs::provider::get_base_fs_api;

namespace {

using cloudapi::testing::FakeProvider;

// Each call makes an entry with a state of its own; only copies of the returned handle share it.
Entry fresh_file(const char* id) {
    return Entry::make(EntryAttr::make(id, "f.txt", FileType::RegularFile), *get_base_fs_api());
}

// One field of the entry as four steps, so that a single test body can check fields of quite
// different types. The two checks take a const entry and so can only read.
struct FieldCase {
    const char* name;
    std::function<void(Entry&)> set;
    std::function<bool(const Entry&)> is_set;
    std::function<void(Entry&)> clear;
    std::function<bool(const Entry&)> is_clear;
};

// Builds the table of fields for the handle test. A new optional field is covered by adding a case
// here; its clear step must also work on an entry where the field was never set.
std::vector<FieldCase> field_cases() {
    auto text_case = [](const char* name, TextCell cell,
                        std::optional<std::string> (Entry::*get)() const) {
        // The cell is used for writing and the member pointer for reading, so a getter wired to
        // another cell would fail its case.
        return FieldCase{
            name,
            [cell](Entry& e) { e.set_optional_text(cell, "value"); },
            [get](const Entry& e) { return (e.*get)() == std::optional<std::string>("value"); },
            [cell](Entry& e) { e.clear_optional_text(cell); },
            [get](const Entry& e) { return !(e.*get)(); },
        };
    };
    // The lambdas hold this pointer by value, so the linked entry lives as long as the cases that
    // use it.
    const auto linked = std::make_shared<Entry>(fresh_file("linked"));
    return {
        text_case("thumbnail", TextCell::ThumbnailUrl, &Entry::get_thumbnail_url),
        text_case("preview", TextCell::PreviewUrl, &Entry::get_preview_url),
        text_case("custom data", TextCell::CustomData, &Entry::get_custom_data),
        text_case("upload info", TextCell::UploadInfo, &Entry::get_upload_info_string),
        text_case("stored name", TextCell::StoredName, &Entry::get_stored_name_cell),
        {"original name", [](Entry& e) { e.set_original_name("orig"); },
         [](const Entry& e) { return e.get_original_name() == "orig"; },
         [](Entry& e) { e.set_original_name(""); },
         [](const Entry& e) { return e.get_original_name().empty(); }},
        {"shadow id", [](Entry& e) { e.ensure_shadow_id(); },
         [](const Entry& e) { return e.get_shadow_id() == e.get_id(); },
         [](Entry& e) { (void)e.take_shadow_id(); },
         [](const Entry& e) { return !e.get_shadow_id(); }},
        {"download size", [](Entry& e) { e.set_download_size(7); },
         [](const Entry& e) { return e.get_download_size_cell() == 7u; },
         [](Entry& e) { e.clear_download_size(); },
         [](const Entry& e) { return !e.get_download_size_cell(); }},
        {"linked entry", [linked](Entry& e) { e.set_linked_entry(*linked); },
         [linked](const Entry& e) {
             // The getter hands back a handle of its own, so the check asks whether both handles
             // share one state instead of comparing addresses.
             const auto l = e.get_linked_entry();
             return l && l->shares_state_with(*linked);
         },
         [](Entry& e) { e.clear_linked_entry(); },
         [](const Entry& e) { return !e.get_linked_entry(); }},
        {"crypt context",
         [linked](Entry& e) {
             e.set_crypt_context(std::make_shared<CryptContext>(CryptContext{"pw", *linked}));
         },
         [](const Entry& e) {
             const auto c = e.get_crypt_context();
             return c && c->password == "pw";
         },
         [](Entry& e) { e.set_crypt_context(nullptr); },
         [](const Entry& e) { return !e.get_crypt_context(); }},
        {"download urls",
         [](Entry& e) { e.replace_single_record(vfs::provider::DownloadUrl{"http://x/1", {"c=1"}, 5}); },
         [](const Entry& e) {
             // The whole record is compared, including the second field and the expiry, not just
             // the link.
             return e.get_download_urls() ==
                    std::vector<vfs::provider::DownloadUrl>{{"http://x/1", {"c=1"}, 5}};
         },
         [](Entry& e) { e.clear_download_urls(); },
         [](const Entry& e) { return e.get_download_urls().empty(); }},
        {"hashes",
         [](Entry& e) {
             // Sha1 is set twice, so four calls must leave three hashes, with "s2" in place of
             // "s".
             e.set_hash(HashKind::Sha1, "s");
             e.set_hash(HashKind::Md5, "m");
             e.set_hash(HashKind::PikPakSha1, "p");
             e.set_hash(HashKind::Sha1, "s2");
         },
         [](const Entry& e) {
             return e.get_hashes() == EntryHashes{{HashKind::Md5, "m"},
                                                  {HashKind::Sha1, "s2"},
                                                  {HashKind::PikPakSha1, "p"}} &&
                    e.get_hash(HashKind::Md5) == "m" && e.get_hash(HashKind::Sha1) == "s2";
         },
         [](Entry& e) { e.clear_hashes(); },
         [](const Entry& e) { return e.get_hashes().empty() && !e.get_hash(HashKind::Sha1); }},
    };
}

// Three routes lead to one state: the first handle, its copy and a weak handle that is locked when
// needed. Each step changes the field through one route and reads it through another.
TEST(EntryState, AFieldSetThroughOneHandleIsSeenThroughEveryOther) {
    for (const auto& c : field_cases()) {
        SCOPED_TRACE(c.name);
        Entry a = fresh_file("a");
        Entry b = a;
        const WeakEntry weak(a);
        // Nothing has been set yet, so this and the next two lines check reading and clearing a
        // field before its first use.
        EXPECT_TRUE(c.is_clear(b));
        c.clear(b);
        EXPECT_TRUE(c.is_clear(a));

        c.set(a);
        EXPECT_TRUE(c.is_set(b));
        EXPECT_TRUE(c.is_set(*weak.lock()));
        // An unrelated entry must stay clear, otherwise the field would be shared between entries
        // and not just between handles.
        EXPECT_TRUE(c.is_clear(fresh_file("other")));

        c.clear(b);
        EXPECT_TRUE(c.is_clear(a));
        // Locking gives a further full handle to the same state. Setting the field again after it
        // was cleared must reach the first handle too.
        Entry revived = *weak.lock();
        c.set(revived);
        EXPECT_TRUE(c.is_set(a));
    }
}

// If two threads each made their own block, one block would replace the other and a value or lock
// taken from it would be lost. Many short rounds raise the chance of hitting that moment.
TEST(EntryState, ThreadsThatFirstUseTheBlocksTogetherShareThem) {
    constexpr int kRounds = 200;
    constexpr int kThreads = 8;
    for (int round = 0; round < kRounds; ++round) {
        // The entry must be new in each round, because its blocks can be created for the first
        // time only once.
        const Entry entry = fresh_file("race");
        std::vector<AsyncMutex*> locks(kThreads);
        // Holds each thread until all eight have arrived, so that their first uses fall as close
        // together as possible.
        std::latch start(kThreads);
        std::vector<std::jthread> threads;
        for (int t = 0; t < kThreads; ++t) {
            // Each thread gets its own copy of the handle. The lambda is mutable because the
            // setters need a handle that is not const.
            threads.emplace_back([&, t, e = entry]() mutable {
                start.arrive_and_wait();
                // All eight threads ask for the lock first, and each writes the address to its own
                // slot, so the vector needs no guard.
                locks[t] = &e.operation_lock();
                // The eight threads fall into pairs: 0 and 4 set the text, 1 and 5 the shadow id,
                // 2 and 6 store a link, 3 and 7 the size.
                switch (t % 4) {
                    case 0:
                        e.set_optional_text(TextCell::ThumbnailUrl, "thumb");
                        break;
                    case 1:
                        e.ensure_shadow_id();
                        break;
                    case 2:
                        // The two links, "u2" and "u6", differ and have no expiry, so neither
                        // store may drop the other's record.
                        e.store_download_url(vfs::provider::DownloadUrl{"u" + std::to_string(t), {}, {}}, 0);
                        break;
                    default:
                        e.set_download_size(static_cast<std::uint64_t>(t));
                        break;
                }
            });
        }
        // Destroying a jthread joins it, so all writes are finished before the checks below read
        // the entry.
        threads.clear();
        ASSERT_EQ(entry.get_thumbnail_url(), "thumb") << round;
        ASSERT_EQ(entry.get_shadow_id(), "race") << round;
        // Both links must be there; a single one would mean that a store was lost.
        ASSERT_EQ(entry.get_download_urls().size(), 2u) << round;
        const auto size = entry.get_download_size_cell();
        // Threads 3 and 7 write the same field and either may come last, so both values are right.
        ASSERT_TRUE(size == 3u || size == 7u) << round;
        for (AsyncMutex* lock : locks) ASSERT_EQ(lock, &entry.operation_lock()) << round;
    }
}

// The two accounts are chosen so that name and user joined together give "abc" for both. Names
// shared by such a joined key would mix them up, and as the entries have the same id and name,
// only the account tells them apart.
TEST(EntryState, EntriesKeepTheNamesOfTheirOwnAccount) {
    const auto first = std::make_shared<FakeProvider>(
        FakeProvider::Options{.api_name = "ab", .api_user = "c"});
    const auto second = std::make_shared<FakeProvider>(
        FakeProvider::Options{.api_name = "a", .api_user = "bc"});
    const Entry a = Entry::make(EntryAttr::make("1", "x", FileType::RegularFile), *first);
    const Entry b = Entry::make(EntryAttr::make("1", "x", FileType::RegularFile), *second);
    // Goes through a weak handle to check that the account names survive that route as well.
    const Entry a_copy = *WeakEntry(a).lock();
    EXPECT_EQ(a_copy.api_name(), "ab");
    EXPECT_EQ(a_copy.api_user(), "c");
    EXPECT_EQ(b.api_name(), "a");
    EXPECT_EQ(b.api_user(), "bc");
}

}  // namespace
}  // namespace cloudapi
