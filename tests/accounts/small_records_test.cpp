// Device list entries for the API, and the marks of reset content hashes.
#include <gtest/gtest.h>

#include "accounts/device_list.hpp"
#include "transfers/queue/hash_reset.hpp"
#include "vfs/provider/cloud_api_registry.hpp"

namespace cloudapi {

using cloudapi::accounts::Device;
using cloudapi::accounts::OnlineDevice;
using cloudapi::accounts::convert_device_entry;
using cloudapi::transfers::queue::is_hash_reset;
using cloudapi::transfers::queue::reset_entry_hashes;
using cloudapi::vfs::entry::Entry;
using cloudapi::vfs::entry::EntryAttr;
using cloudapi::vfs::entry::FileType;
using cloudapi::vfs::entry::HashKind;
using cloudapi::vfs::provider::get_base_fs_api;

namespace {

TEST(DeviceList, MappedIpv4AddressesAreShownBare) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"::ffff:192.0.2.7", "192.0.2.7"}, {"192.0.2.7", "192.0.2.7"},
        {"2001:db8::1", "2001:db8::1"},    {"::ffff:", ""},
    };
    for (const auto& [given, shown] : cases) {
        // The whole record is compared, so the id, name, system, version and time must also come
        // through unchanged.
        const auto device = convert_device_entry("id-1", Device{"pc", "Windows", "0.8.19", given, 1700000000});
        EXPECT_EQ(device, (OnlineDevice{"id-1", "pc", "Windows", "0.8.19", shown, 1700000000})) << given;
    }
}

TEST(HashReset, MarksTheLastLinkedEntryOnceAndClearsItsHashes) {
    const auto& storage = *get_base_fs_api();
    Entry shown = Entry::make(EntryAttr::make("shown-id", "a.bin", FileType::RegularFile), storage);
    Entry stored = Entry::make(EntryAttr::make("stored-id", "a.bin", FileType::RegularFile), storage);
    stored.set_hash(HashKind::Md5, "abc");
    // The hash sits on `stored` while the reset is asked of `shown`, so it has to follow the link
    // to clear anything.
    shown.set_linked_entry(stored);
    reset_entry_hashes(shown);
    // The repeated call finds the hashes gone and the mark set. A mark that flipped on each call
    // would be off again afterwards.
    reset_entry_hashes(shown);
    EXPECT_TRUE(stored.get_hashes().empty());
    EXPECT_TRUE(is_hash_reset(shown));
    EXPECT_TRUE(is_hash_reset(stored));
    // An untouched entry of the same storage stays unmarked: the mark belongs to the entry, not to
    // its storage.
    EXPECT_FALSE(is_hash_reset(Entry::make(EntryAttr::make("shown-id-2", "b", FileType::RegularFile), storage)));
}

}  // namespace
}  // namespace cloudapi
