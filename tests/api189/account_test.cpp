// The account object: identity, copies sharing their state, the saved
// login record and its restore, and the operations it refuses.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "accounts/account_builders.hpp"
#include "storages/api189/login_info.hpp"
#include "storages/api189/restore.hpp"
#include "support/fake_189.hpp"
#include "kit/runtime.hpp"

namespace cloudapi::testing {

using cloudapi::accounts::CloudAPIConfig;
using cloudapi::accounts::find_account_builder;
using cloudapi::kit::CoreError;
using cloudapi::kit::ErrorKind;
using cloudapi::kit::block_on;
using cloudapi::vfs::entry::Entry;
using cloudapi::vfs::entry::EntryAttr;
using cloudapi::vfs::entry::FileType;
using cloudapi::vfs::provider::CloudAPIDownloaderConfig;

namespace {

// A login as a QR sign-in leaves it: there is no password, while the family session and both
// tokens are present. The long runs of "s" and "f" are easy to search for in other texts.
storages::Cloud189LoginInfo qr_login() {
    return storages::Cloud189LoginInfo{"user@189.cn", std::nullopt, "SK", std::string(32, 's'), "FK",
                                  std::string(32, 'f'), "AT", "RT"};
}

// A copy made by clone_box() shares its login and its downloader settings with the original. A
// session renewed through one copy is thereby seen by the others, in either direction.
TEST(Cloud189Account, IdentityAndSharedCells) {
    storages::api189::Cloud189API api("user@189.cn", qr_login(), storages::api189::Cloud189Hosts{});
    EXPECT_EQ(api.api_name(), "天翼云盘");
    EXPECT_EQ(api.root_id(), "-11");
    EXPECT_TRUE(api.is_same_api("天翼云盘", "user@189.cn"));
    EXPECT_FALSE(api.is_same_api("天翼云盘", "other"));
    EXPECT_FALSE(api.is_same_api("WebDAV", "user@189.cn"));
    EXPECT_EQ(api.downloader_config().max_download_threads, 3);
    EXPECT_EQ(api.downloader_config().max_upload_threads, 2);

    auto copy = api.clone_box();
    auto* copy189 = dynamic_cast<storages::api189::Cloud189API*>(copy.get());
    ASSERT_NE(copy189, nullptr);
    auto changed = qr_login();
    changed.session_key = "NEW";
    // The change goes in through the copy and is read from the original. The settings further down
    // go the opposite way.
    copy189->replace_login_info_189(changed);
    EXPECT_EQ(api.read_login_info_189().session_key, "NEW");
    CloudAPIDownloaderConfig config;
    config.max_download_threads = 9;
    // Far above the default of 2. It must come back as it was set.
    config.max_upload_threads = 200;
    api.set_downloader_config(config);
    EXPECT_EQ(copy->downloader_config(), config) << "stored unclamped and shared";

    const std::string debug = api.debug_text();
    EXPECT_NE(debug.find("Cloud189API"), std::string::npos);
    EXPECT_EQ(debug.find(std::string(32, 's')), std::string::npos) << "secrets stay out of debug texts";
    EXPECT_EQ(debug.find("NEW"), std::string::npos);
}

// Pins the MessagePack form of the saved login byte by byte, because records written earlier have
// to stay readable.
TEST(Cloud189Account, SavedRecordBytes) {
    storages::api189::Cloud189API api("user@189.cn", qr_login(), storages::api189::Cloud189Hosts{});
    auto bytes = api.save_to_messagepack();
    ASSERT_TRUE(bytes);
    ASSERT_GT(bytes->size(), 14u);
    // 0x98 is an array of 8 elements, one for each field of the login.
    EXPECT_EQ((*bytes)[0], 0x98);
    EXPECT_EQ((*bytes)[1], 0xa0 + 11);
    EXPECT_EQ((*bytes)[13], 0xc0) << "no password after a QR sign-in";
    EXPECT_EQ(storages::read_189_login_info(*bytes), qr_login());

    // Missing family fields must come back as missing and not as empty texts.
    auto no_family = qr_login();
    no_family.family_session_key.reset();
    no_family.famili_session_secret.reset();
    EXPECT_EQ(storages::read_189_login_info(storages::api189::encode_189_login_info(no_family)), no_family);

    auto sized = qr_login();
    // 31 bytes is the longest string whose length fits into the marker itself. From 32 on the
    // marker is 0xd9 and the length has a byte of its own.
    sized.user_name = std::string(31, 'u');
    EXPECT_EQ(storages::api189::encode_189_login_info(sized)[1], 0xa0 + 31);
    sized.user_name = std::string(32, 'u');
    EXPECT_EQ(storages::api189::encode_189_login_info(sized)[1], 0xd9);
    EXPECT_EQ(storages::api189::encode_189_login_info(sized)[2], 32);
}

// An older record has four fields: user, password, session key and session secret. The fields it
// lacks get defaults, so the tokens are empty and the family session is missing.
TEST(Cloud189Account, LoadingAnOlderRecordKeepsTheUserName) {
    storages::api189::Cloud189API api("kept", qr_login(), storages::api189::Cloud189Hosts{});
    const auto old = nlohmann::json::to_msgpack(nlohmann::json::array({"someone", "pw", "K", "S"}));
    ASSERT_TRUE(api.load_from_messagepack(old));
    const auto login = api.read_login_info_189();
    EXPECT_EQ(login.user_name, "someone");
    EXPECT_EQ(login.password, "pw");
    EXPECT_EQ(login.access_token, "");
    EXPECT_FALSE(login.family_session_key);
    // Loading replaces the login but not the name the account was built with, so the two may
    // differ afterwards.
    EXPECT_EQ(api.user_name(), "kept");

    const std::vector<std::uint8_t> empty;
    auto failed = api.load_from_messagepack(empty);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), ErrorKind::MessagePackError);
    // A failed load leaves the login as it was, here still the one from the older record.
    EXPECT_EQ(api.read_login_info_189().user_name, "someone");
}

// Restores an account as a program start would: the builder is registered, looked up by the name
// of the platform, and given the saved bytes. It must be registered before the lookup.
TEST(Cloud189Account, RestoredFromTheRegistryBuilder) {
    storages::api189::register_189_account_builder();
    auto builder = find_account_builder("天翼云盘");
    ASSERT_TRUE(builder);
    const auto old = nlohmann::json::to_msgpack(nlohmann::json::array({"old@189.cn", nullptr, "K", "S"}));
    auto restored = (*builder)(old, CloudAPIConfig{});
    ASSERT_TRUE(restored) << restored.error().display();
    EXPECT_EQ((*restored)->api_name(), "天翼云盘");
    // The account takes its user from the record, as nothing else passed to the builder names one.
    EXPECT_EQ((*restored)->api_user(), "old@189.cn");
    EXPECT_EQ((*restored)->downloader_config().max_download_threads, 3);
    // The byte 0x01 is valid MessagePack, but it is the number 1 and no array, so the builder
    // returns an error.
    EXPECT_FALSE((*builder)(std::vector<std::uint8_t>{0x01}, CloudAPIConfig{}));
}

// Operations the platform does not offer are refused with an error that names both the operation
// and the platform.
TEST(Cloud189Account, RefusedOperations) {
    Fake189 fake;
    auto api = fake.account();
    auto root = std::make_shared<Entry>(Entry::make(EntryAttr::make("-11", "r", FileType::Directory), *api));
    auto offline = block_on(api->get_offline_files_by_path(*root, true));
    ASSERT_FALSE(offline);
    EXPECT_EQ(offline.error(), CoreError(ErrorKind::Unsupported, "get_offline_files is not supported for 天翼云盘"));
    const std::uint8_t byte = 0;
    auto written = block_on(api->write(*root, 0, 0, std::span<const std::uint8_t>(&byte, 1)));
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), CoreError(ErrorKind::Unsupported, "write is not supported for 天翼云盘"));
    // The refusals are decided locally, without a single request to the platform.
    EXPECT_TRUE(fake.server().requests().empty());
}

}  // namespace
}  // namespace cloudapi::testing
