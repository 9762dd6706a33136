// WebDAV accounts rebuilt from their saved records through the table of
// account builders, and what every copy of an account shares.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "accounts/account_builders.hpp"
#include "storages/webdav/restore.hpp"
#include "support/fake_http_server.hpp"
#include "kit/runtime.hpp"
#include "webdav_test_support.hpp"

namespace cloudapi::testing {

using cloudapi::accounts::CloudAPIConfig;
using cloudapi::accounts::find_account_builder;
using cloudapi::kit::ErrorKind;
using cloudapi::kit::block_on;
using cloudapi::vfs::entry::Entry;
using cloudapi::vfs::entry::EntryAttr;
using cloudapi::vfs::entry::FileType;
using cloudapi::vfs::provider::CloudAPIDownloaderConfig;

namespace {

// The builder has to be registered before the lookup, which is by API name. The login reaches the
// account only as encoded bytes; the config record carries just the name.
TEST(WebDavRestore, SavedRecordsBuildTheAccountAgain) {
    storages::webdav::register_webdav_account_builder();
    const auto builder = find_account_builder("WebDAV");
    ASSERT_TRUE(builder);

    FakeHttpServer server;
    // The reply names the listed folder itself beside x.txt. The listing must leave out the
    // folder's own response, which is why one item is expected below and not two.
    server.on("PROPFIND", "/dav/*",
              FakeResponse::text(207, dav_multistatus({dav_response("/dav/", true),
                                                       dav_response("/dav/x.txt", false, 3)})));
    const storages::webdav::WebDavLoginInfo login{server.url("/dav/"), "me", "pw"};
    CloudAPIConfig record;
    record.login_info.name = "WebDAV";
    auto restored = (*builder)(storages::webdav::encode_webdav_login_info(login), record);
    ASSERT_TRUE(restored) << restored.error().display();
    auto& storage = **restored;
    EXPECT_EQ(storage.api_name(), "WebDAV");
    EXPECT_EQ(storage.api_user(), "me@127.0.0.1-" + std::to_string(server.port()) + "-dav");
    // Saving gives back the same bytes, so a record survives repeated loading and saving
    // unchanged.
    EXPECT_EQ(storage.save_to_messagepack(), storages::webdav::encode_webdav_login_info(login));
    EXPECT_EQ(storage.debug_text().find("pw"), std::string::npos);

    auto root = std::make_shared<Entry>(Entry::make(EntryAttr::make("/", "", FileType::Directory), storage));
    auto listed = block_on(storage.get_subfiles(*root));
    ASSERT_TRUE(listed) << listed.error().display();
    ASSERT_EQ(listed->size(), 1u);
    // The header proves that the user and password came out of the saved bytes and reach the
    // request.
    EXPECT_EQ(server.requests().at(0).header("Authorization"), "Basic bWU6cHc=");

    // Copies share the download settings.
    auto copy = storage.clone_box();
    CloudAPIDownloaderConfig config;
    config.max_download_threads = 7;
    // Set on the copy and read back from the original: a clone that held its own settings would
    // leave the original's value as it was.
    copy->set_downloader_config(config);
    EXPECT_EQ(storage.downloader_config().max_download_threads, 7);

    // A well-formed MessagePack array of two one-letter strings, where the login has three fields,
    // so decoding is what fails.
    auto unreadable = (*builder)(std::vector<std::uint8_t>{0x92, 0xa1, 'x', 0xa1, 'y'}, record);
    ASSERT_FALSE(unreadable);
    EXPECT_EQ(unreadable.error().kind(), ErrorKind::MessagePackError);
    // This record decodes, so the error comes from the later check of the address and has another
    // kind.
    auto bad_scheme = (*builder)(storages::webdav::encode_webdav_login_info({"ftp://host/", "me", "pw"}), record);
    ASSERT_FALSE(bad_scheme);
    EXPECT_EQ(bad_scheme.error().kind(), ErrorKind::UrlParse);
}

TEST(WebDavRestore, FixedAnswers) {
    RegisteredWebDav account("http://127.0.0.1:1/", "u", "p");
    auto& api = account.api();
    // Both parts of the key must match, and the API name is compared with its case.
    EXPECT_TRUE(api.is_same_api("WebDAV", "u@127.0.0.1-1"));
    EXPECT_FALSE(api.is_same_api("webdav", "u@127.0.0.1-1"));
    EXPECT_EQ(api.root_id(), "/");
    EXPECT_EQ(api.storage_kind(), 1);
    EXPECT_TRUE(block_on(api.copy_entries({}, *account.folder("/", ""))));
    auto file = account.folder("/x", "x");
    // Copying fails as soon as there is one entry to copy; the empty list above succeeds because
    // nothing is asked for.
    EXPECT_FALSE(block_on(api.copy_entries({*file}, *account.folder("/", ""))));
    const std::uint8_t data[1] = {1};
    auto written = block_on(api.write(*file, 0, 0, data));
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().kind(), ErrorKind::Unsupported);
    EXPECT_EQ(written.error().message(), "write is not supported for WebDAV");
}

}  // namespace
}  // namespace cloudapi::testing
