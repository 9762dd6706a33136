// The file message a client sees for an entry: attributes, times around the
// epoch, the preview fallback, the encryption state, the storage summary
// and flags, the folder's own listing lifetime and the hash keys.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vfs/crypt/crypt_context.hpp"
#include "cache/file_properties.hpp"
#include "grpc_server/cloud_file_message.hpp"
#include "vfs/vfs_fixture.hpp"

namespace cloudapi::testing {

using cloudapi::cache::file_properties;
using cloudapi::kit::FileTime;
using cloudapi::kit::VPath;
using cloudapi::vfs::crypt::CryptContext;
using cloudapi::vfs::entry::Entry;
using cloudapi::vfs::entry::EntryAttr;
using cloudapi::vfs::entry::EntryPtr;
using cloudapi::vfs::entry::FileType;
using cloudapi::vfs::entry::HashKind;
using cloudapi::vfs::entry::TextCell;

namespace {

using grpc_server::entry_to_cloud_file;

// FileTime counts 100-nanosecond ticks from 1601-01-01, and this is 1970-01-01 on that scale:
// 11,644,473,600 seconds times 10,000,000 ticks. The time cases below are offsets from it.
constexpr FileTime kEpoch = 116444736000000000;

class CloudFileMessage : public VfsTest {
protected:
    // Builds an entry directly from attributes, without adding a file to the fake account or
    // listing a folder. Tests can therefore set cells, hashes or a crypt context on an entry of
    // their own. All three times are the epoch, and the id is derived from the name, so two
    // entries of one test need different names to have different ids.
    EntryPtr fake_entry(const std::string& name, FileType type) {
        return std::make_shared<Entry>(
            Entry::make(EntryAttr::make("id-" + name, name, type, kEpoch, kEpoch, kEpoch), *fake));
    }
};

TEST_F(CloudFileMessage, AFileAndAFolderOfAnAccount) {
    // Both items go straight into the fake account; find then resolves their paths through the
    // file system, so the messages are built from entries the listing produced. The size of 5
    // below is the length of the content "12345".
    fake->add_file(fake->root_id(), "report.txt", "12345");
    fake->add_folder(fake->root_id(), "docs");
    const auto file = entry_to_cloud_file(*find("/fake/report.txt"));
    EXPECT_EQ(file.name(), "report.txt");
    EXPECT_EQ(file.full_path(), "/fake/report.txt");
    EXPECT_EQ(file.size(), 5u);
    EXPECT_EQ(file.file_type(), tavrin::File);
    EXPECT_FALSE(file.is_directory());
    EXPECT_TRUE(file.is_cloud_file());
    EXPECT_FALSE(file.is_cloud_directory());
    EXPECT_FALSE(file.can_search()) << "searching is offered on folders only";
    EXPECT_FALSE(file.has_dir_cache_time_to_live_secs());
    EXPECT_EQ(file.cloud_api().name(), "FakeCloud");
    EXPECT_EQ(file.cloud_api().user_name(), "fake-user");
    // Protobuf returns a default timestamp for an unset message field, so presence has to be asked
    // for separately from the value.
    EXPECT_TRUE(file.has_create_time() && file.has_write_time() && file.has_access_time());

    const auto folder = entry_to_cloud_file(*find("/fake/docs"));
    EXPECT_EQ(folder.file_type(), tavrin::Directory);
    EXPECT_TRUE(folder.is_directory());
    EXPECT_TRUE(folder.is_cloud_directory());
    EXPECT_FALSE(folder.is_cloud_file());
    EXPECT_TRUE(folder.can_search());
    EXPECT_TRUE(folder.is_plain_directory());
    EXPECT_FALSE(folder.is_root());

    // The account's own folder sits directly under the root and is the entry flagged as a cloud
    // root.
    const auto account = entry_to_cloud_file(*find("/fake"));
    EXPECT_TRUE(account.is_cloud_root());
}

TEST_F(CloudFileMessage, TheRootIsDescribedByTheRootStorage) {
    // The root belongs to no account, so it is a directory without being a cloud directory, and
    // its storage summary carries the name BaseFsApi with an empty nickname.
    const auto root = entry_to_cloud_file(*fs->root);
    EXPECT_TRUE(root.is_root());
    EXPECT_TRUE(root.is_directory());
    EXPECT_FALSE(root.is_cloud_directory());
    EXPECT_EQ(root.cloud_api().name(), "BaseFsApi");
    EXPECT_EQ(root.cloud_api().nick_name(), "");

    // An account that is not registered is described the same way.
    FakeProvider::Options options;
    // This provider is only constructed here and not added to the file system, so the entry made
    // for it below has an owner that the account look-up does not find. The entry is a directory,
    // yet it loses both the cloud directory flag and searching, because those depend on a
    // registered account.
    options.api_name = "Nowhere";
    FakeProvider stray(options);
    const auto orphan = entry_to_cloud_file(
        Entry::make(EntryAttr::make("x", "x", FileType::Directory), stray));
    EXPECT_EQ(orphan.cloud_api().name(), "BaseFsApi");
    EXPECT_FALSE(orphan.is_cloud_directory());
    EXPECT_FALSE(orphan.can_search());
}

// One tick is 100 ns, and a protobuf Timestamp keeps nanos between 0 and 999,999,999 even before
// 1970, so seconds must round down and not towards zero.
TEST_F(CloudFileMessage, TimesBeforeAtAndAfterTheEpoch) {
    struct Case {
        FileTime time;
        std::int64_t seconds;
        std::int32_t nanos;
    };
    // One tick before the epoch is -100 ns, which becomes -1 s plus 999,999,900 ns. A whole second
    // before it, 10,000,000 ticks, gives -1 s with no remainder. 15,000,001 ticks after it are
    // 1.5000001 s, so 1 s and 500,000,100 ns. Tick 0 lies 11,644,473,600 s before the epoch.
    const std::vector<Case> cases = {
        {kEpoch, 0, 0},
        {kEpoch - 1, -1, 999'999'900},
        {kEpoch - 10'000'000, -1, 0},
        {kEpoch + 15'000'001, 1, 500'000'100},
        {0, -11'644'473'600, 0},
    };
    const EntryPtr entry = fake_entry("t.txt", FileType::RegularFile);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.time);
        // The attributes are copied, changed and set back on the same entry, so each round also
        // shows that the message follows the entry's current attributes.
        EntryAttr attr = entry->get_attr();
        attr.create_time = c.time;
        attr.write_time = c.time;
        attr.access_time = c.time;
        entry->set_attrib(attr);
        const auto message = entry_to_cloud_file(*entry);
        // The pointers refer to fields inside message, which outlives this loop.
        for (const auto* stamp :
             {&message.create_time(), &message.write_time(), &message.access_time()}) {
            EXPECT_EQ(stamp->seconds(), c.seconds);
            EXPECT_EQ(stamp->nanos(), c.nanos);
        }
    }
}

// The fallback runs one way only: a missing preview takes the thumbnail's address, but a missing
// thumbnail stays empty even when there is a preview, as the last case shows.
TEST_F(CloudFileMessage, PreviewFallsBackToTheThumbnail) {
    struct Case {
        std::optional<std::string> thumbnail;
        std::optional<std::string> preview;
        std::string want_thumbnail;
        std::string want_preview;
    };
    const std::vector<Case> cases = {
        {std::nullopt, std::nullopt, "", ""},
        {"http://t/1", std::nullopt, "http://t/1", "http://t/1"},
        {"http://t/1", "http://p/1", "http://t/1", "http://p/1"},
        {std::nullopt, "http://p/1", "", "http://p/1"},
    };
    for (const auto& c : cases) {
        // A new entry for each case keeps the optional cells of the previous case from showing
        // through, since a case without a value sets nothing.
        const EntryPtr entry = fake_entry("pic.jpg", FileType::RegularFile);
        if (c.thumbnail) entry->set_optional_text(TextCell::ThumbnailUrl, *c.thumbnail);
        if (c.preview) entry->set_optional_text(TextCell::PreviewUrl, *c.preview);
        const auto message = entry_to_cloud_file(*entry);
        EXPECT_EQ(message.thumbnail_url(), c.want_thumbnail);
        EXPECT_EQ(message.preview_url(), c.want_preview);
    }
}

TEST_F(CloudFileMessage, EncryptionStateFromContextThenExactSuffix) {
    // A folder with the suffix and no crypt context is locked. The suffix is compared with its
    // case, so the upper-case name next to it is an ordinary folder.
    const EntryPtr locked = fake_entry("vault.tvcrypto", FileType::Directory);
    const EntryPtr upper = fake_entry("vault.TVCRYPTO", FileType::Directory);
    const EntryPtr unlocked = fake_entry("vault", FileType::Directory);
    // A crypt context decides before the name does: this folder is unlocked although its name has
    // no suffix, and the one below is unlocked although its name has the suffix that would
    // otherwise mean locked.
    unlocked->set_crypt_context(std::make_shared<CryptContext>(CryptContext{"pw", *locked}));
    const EntryPtr unlocked_named = fake_entry("inner.tvcrypto", FileType::Directory);
    unlocked_named->set_crypt_context(std::make_shared<CryptContext>(CryptContext{"pw", *locked}));

    struct Case {
        EntryPtr entry;
        tavrin::EncryptionState state;
        bool plain;
    };
    // Only the Plain state counts as a plain directory; an unlocked folder is still an encrypted
    // one and so is not plain.
    for (const auto& c : std::vector<Case>{{locked, tavrin::Locked, false},
                                           {upper, tavrin::Plain, true},
                                           {unlocked, tavrin::Unlocked, false},
                                           {unlocked_named, tavrin::Unlocked, false}}) {
        SCOPED_TRACE(c.entry->get_name());
        const auto message = entry_to_cloud_file(*c.entry);
        EXPECT_EQ(message.encryption_state(), c.state);
        EXPECT_EQ(message.is_plain_directory(), c.plain);
    }
}

TEST_F(CloudFileMessage, OnlyAFoldersOwnListingLifetimeIsShown) {
    // The inner add_folder returns the id of "ttl", which becomes the parent of "below". That
    // child has no lifetime of its own and is used to show that the parent's is not reported for
    // it.
    fake->add_folder(fake->add_folder(fake->root_id(), "ttl"), "below");
    fake->add_folder(fake->root_id(), "zero");
    run(file_properties().set_dir_cache_time_secs(VPath("/fake/ttl"), 600));
    run(file_properties().set_dir_cache_time_secs(VPath("/fake/zero"), 0));
    const auto own = entry_to_cloud_file(*find("/fake/ttl"));
    ASSERT_TRUE(own.has_dir_cache_time_to_live_secs());
    EXPECT_EQ(own.dir_cache_time_to_live_secs(), 600u);
    // Zero must arrive as a present field. Testing the stored value for truth instead of for
    // presence would make a lifetime of 0 look like none.
    const auto zero = entry_to_cloud_file(*find("/fake/zero"));
    ASSERT_TRUE(zero.has_dir_cache_time_to_live_secs()) << "0 is a lifetime of its own";
    EXPECT_EQ(zero.dir_cache_time_to_live_secs(), 0u);
    EXPECT_FALSE(entry_to_cloud_file(*find("/fake/ttl/below")).has_dir_cache_time_to_live_secs());
    // The lifetimes were stored through file_properties() and not in the fixture's own members, so
    // the test withdraws both once it is done with them.
    run(file_properties().set_dir_cache_time_secs(VPath("/fake/ttl"), std::nullopt));
    run(file_properties().set_dir_cache_time_secs(VPath("/fake/zero"), std::nullopt));
}

// The map key is the numeric value of the HashKind plus one: Md5 is 1, Sha1 is 2 and PikPakSha1 is
// 3. Clients read these numbers, so reordering HashKind would change what they see.
TEST_F(CloudFileMessage, HashKeysAreTheKindPlusOne) {
    const EntryPtr entry = fake_entry("h.bin", FileType::RegularFile);
    EXPECT_TRUE(entry_to_cloud_file(*entry).hashes().empty());
    entry->set_hash(HashKind::Sha1, "DA39A3EE5E6B4B0D3255BFEF95601890AFD80709");
    auto message = entry_to_cloud_file(*entry);
    ASSERT_EQ(message.hashes().size(), 1u);
    EXPECT_EQ(message.hashes().at(2), "DA39A3EE5E6B4B0D3255BFEF95601890AFD80709");
    entry->set_hash(HashKind::Md5, "d41d8cd98f00b204e9800998ecf8427e");
    // The value is not a well-formed digest, and it still comes out unchanged: hash texts are
    // passed on as stored, also without any change of letter case.
    entry->set_hash(HashKind::PikPakSha1, "pp");
    message = entry_to_cloud_file(*entry);
    EXPECT_EQ(message.hashes().at(1), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(message.hashes().at(3), "pp");
    // Key 0 stays unused because the lowest kind already maps to 1.
    EXPECT_FALSE(message.hashes().contains(0));
}

}  // namespace
}  // namespace cloudapi::testing
