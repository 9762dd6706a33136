// The retired operations: each ends with the removal error (or succeeds on
// an empty list) and none reaches the service; the add-offline text and
// share-link checks that come before the error.
#include <gtest/gtest.h>

#include <functional>

#include "storages/api115/cloud115_api.hpp"
#include "storages/api115/removal_error.hpp"
#include "storages/api115/shared_dirs.hpp"
#include "api115/web115_fixture.hpp"
#include "settings/deployment_urls.hpp"
#include "support/fake_http_server.hpp"
#include "support/provider_conformance.hpp"
#include "kit/runtime.hpp"

namespace cloudapi::testing {

using cloudapi::kit::CoreError;
using cloudapi::kit::ErrorKind;
using cloudapi::kit::block_on;
using cloudapi::settings::DeploymentUrl;
using cloudapi::settings::ScopedDeploymentUrl;
using cloudapi::vfs::entry::Entry;

namespace {

using storages::api115::removal_error;

// Every 115 host points at one fake that must stay silent.
class SilentService {
public:
    // Redirects the four service addresses, so a request made by mistake is recorded by the fake
    // instead of leaving the machine.
    SilentService() {
        for (const auto which : {DeploymentUrl::Cloud115WebApi, DeploymentUrl::Cloud115ProApi,
                                 DeploymentUrl::Cloud115Uplb, DeploymentUrl::Cloud115Natsort}) {
            urls_.push_back(std::make_unique<ScopedDeploymentUrl>(which, server.base_url()));
        }
    }
    // Declared before the overrides so that it is destroyed after them, and no address is left
    // pointing at a stopped server.
    FakeHttpServer server;

private:
    // Held through pointers so that the vector can grow without moving the overrides themselves.
    std::vector<std::unique_ptr<ScopedDeploymentUrl>> urls_;
};

TEST(Cloud115Retired, EveryOperationAnswersTheRemovalErrorAndSendsNothing) {
    SilentService service;
    auto api = web115_account();
    const auto folder = web115_entry(*api, "12", "dir", true);
    const auto file = web115_entry(*api, "34", "f.txt", false, std::string("pc1"));
    const Entry& f = *file;
    const Entry& d = *folder;
    // The operations return different result types. Each is wrapped in a function that keeps the
    // error alone, so one loop can check them all.
    std::vector<std::pair<const char*, std::function<std::optional<CoreError>()>>> operations;
    auto add = [&](const char* name, auto call) {
        // The inner function copies call, because it is stored and run after add has returned. The
        // calls themselves refer to api and the entries, which live until the end of the test.
        operations.emplace_back(name, [call]() -> std::optional<CoreError> {
            auto result = call();
            // An empty optional stands for success, which the loop below reports as a failure
            // together with the operation's name.
            if (result) return std::nullopt;
            return result.error();
        });
    };
    add("get_space_info", [&] { return block_on(api->get_space_info(d)); });
    add("create_folder", [&] { return block_on(api->create_folder(d, "new")); });
    add("delete_entry", [&] { return block_on(api->delete_entry(f, false)); });
    add("delete_entries", [&] { return block_on(api->delete_entries({f}, true)); });
    add("delete_by_id", [&] { return block_on(api->delete_by_id("34", false)); });
    add("rename_entry", [&] { return block_on(api->rename_entry(f, "g.txt", cloudapi::vfs::provider::NameTaken::MustBeFree)); });
    add("rename_entries", [&] { return block_on(api->rename_entries({{f, "g.txt"}})); });
    add("copy_entry", [&] { return block_on(api->copy_entry(f, d)); });
    add("copy_entries", [&] { return block_on(api->copy_entries({f}, d)); });
    // Moving a folder into itself under its own name could pass for a move with nothing to do. It
    // must still end with the removal error and not with success.
    add("move_entry in its own folder", [&] { return block_on(api->move_entry(d, d, (d).get_name(), cloudapi::vfs::provider::NameTaken::MustBeFree)); });
    add("move_entries", [&] { return block_on(api->move_entries({f}, d)); });
    add("get_subfiles", [&] { return block_on(api->get_subfiles(d)); });
    add("search", [&] { return block_on(api->search(d, "x")); });
    // The id "00" is not taken for the root: it gets the removal error, while "0" has an error of
    // its own further down.
    add("get_file_detail_properties of \"00\"", [&] {
        return block_on(api->get_file_detail_properties(*web115_entry(*api, "00", "z", true)));
    });
    add("remove_offline_files", [&] { return block_on(api->remove_offline_files({"hash"}, true)); });
    add("get_offline_files page 0", [&] { return block_on(api->get_offline_files(0)); });
    // The largest 32-bit page number and page 0 give the same answer as each other, so no range
    // error comes ahead of the removal error.
    add("get_offline_files page max", [&] { return block_on(api->get_offline_files(4294967295u)); });
    add("get_offline_files_by_path", [&] { return block_on(api->get_offline_files_by_path(d, true)); });
    add("get_cloud_memberships", [&] { return block_on(api->get_cloud_memberships()); });
    add("periodic_refresh", [&] { return block_on(api->periodic_refresh(true)); });
    for (const auto& [name, call] : operations) {
        const auto error = call();
        ASSERT_TRUE(error) << name << " succeeded";
        EXPECT_EQ(*error, removal_error()) << name;
        // Pins the length of the message as well. The comparison above can't notice a changed
        // text, because both sides come from the same function.
        EXPECT_EQ(error->message().size(), 197u) << name;
    }
    // The root is the exception among these operations: its properties are refused as unsupported
    // before the removal error is considered.
    auto root = block_on(api->get_file_detail_properties(*web115_entry(*api, "0", "", true)));
    ASSERT_FALSE(root);
    EXPECT_EQ(root.error(), CoreError(ErrorKind::Unsupported, "get root properties is unsupported"));
    EXPECT_TRUE(service.server.requests().empty());
}

// With nothing to do there is nothing to refuse, so an empty list succeeds where the same call
// with one item ends in the removal error.
TEST(Cloud115Retired, EmptyListsSucceed) {
    SilentService service;
    auto api = web115_account();
    const auto folder = web115_entry(*api, "12", "dir", true);
    EXPECT_TRUE(block_on(api->delete_entries({}, false)));
    EXPECT_TRUE(block_on(api->rename_entries({})));
    EXPECT_TRUE(block_on(api->copy_entries({}, *folder)));
    EXPECT_TRUE(block_on(api->move_entries({}, *folder)));
    EXPECT_TRUE(block_on(api->remove_offline_files({}, true)));
    EXPECT_TRUE(block_on(api->remove_offline_files({}, false)));
    EXPECT_TRUE(service.server.requests().empty());
}

TEST(Cloud115Retired, OfflineTextsNeverAddAnything) {
    // Each text stands for a whole add-offline request. The outcome column separates texts that
    // count as empty, texts that get past the checks and texts that are refused as bad JSON.
    struct Case {
        const char* label;
        std::string text;
        // empty: success; "removal"; else the error kind's name.
        std::string outcome;
    };
    const std::string hex40(40, 'a');
    const std::string base32 = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
    // A text that mentions "dir_name" or "fold_name" in quotes must read as the matching tree, and
    // the first name wins if both are there. That is why the quoted name followed by a magnet link
    // fails as JSON, although the link alone would get past. The array ["a",null] mentions neither
    // name, so it is taken as plain text and not checked as a tree. Texts of white space alone
    // succeed.
    const Case cases[] = {
        {"empty", "", ""},
        {"blank lines", " \r\n\t\n", ""},
        {"magnet", "magnet:?xt=urn:btih:" + hex40, "removal"},
        {"hex hash", hex40, "removal"},
        {"base32 hash", base32, "removal"},
        {"lower-case base32 is still text", "abcdefghijklmnopqrstuvwxyz234567", "removal"},
        {"a colon", ":", "removal"},
        {"115 links", "115://a|1|b|c\r\n115://x|2|y|z", "removal"},
        {"plain words", "no links here", "removal"},
        {"readable SharedDir1", R"({"dir_name":"a","files":null})", "removal"},
        {"SharedDir1 as an array", R"(["a",["115://f|1|h|i"],[{"dir_name":"b"}]])", "removal"},
        {"SharedDir1 array of two values", R"(["a",[],{"dir_name":1}])", "InvalidJsonString"},
        {"readable SharedDir2", R"({"fold_name":"a","files":["magnet:?x"],"sub_fold":[]})", "removal"},
        {"SharedDir2 with null files", R"({"fold_name":"a","files":null,"sub_fold":[]})", "InvalidJsonString"},
        {"dir_name wins over fold_name", R"({"dir_name":"a","fold_name":"b"})", "removal"},
        {"dir_name that is no JSON", "\"dir_name\"\nmagnet:?xt=urn:btih:" + hex40, "InvalidJsonString"},
        {"text after the tree", R"({"dir_name":"a"} x)", "InvalidJsonString"},
        {"two-value array", R"(["a",null])", "removal"},
    };
    auto api = web115_account();
    const auto folder = web115_entry(*api, "12", "dir", true);
    for (const auto& test : cases) {
        // The list holds a single text, which may itself span several lines, as the 115 links do.
        auto result = block_on(api->add_offline_files(*folder, {test.text}));
        if (test.outcome.empty()) {
            EXPECT_TRUE(result) << test.label << ": " << result.error().display();
        } else if (test.outcome == "removal") {
            ASSERT_FALSE(result) << test.label;
            EXPECT_EQ(result.error(), removal_error()) << test.label;
        } else {
            ASSERT_FALSE(result) << test.label;
            // The error carries the text unchanged, so a caller can show what could not be read.
            EXPECT_EQ(result.error(), CoreError(ErrorKind::InvalidJsonString, test.text)) << test.label;
        }
    }
    // The interface's list is one text of lines.
    EXPECT_TRUE(block_on(api->add_offline_files(*folder, {})));
    // An empty string and a blank are still nothing to add. One real link among them, as in the
    // next call, brings back the removal error.
    EXPECT_TRUE(block_on(api->add_offline_files(*folder, {"", " "})));
    EXPECT_EQ(block_on(api->add_offline_files(*folder, {"", "magnet:?x"})).error(), removal_error());
}

TEST(Cloud115Retired, SharedDirTreesReadAsTheirForms) {
    // A null list and a missing one both read as absent, so neither "files" nor "dirs" is set
    // here.
    auto one = storages::api115::read_shared_dir1(R"({"dir_name":"top","files":null})");
    ASSERT_TRUE(one);
    EXPECT_FALSE(one->files);
    EXPECT_FALSE(one->dirs);
    // Folders nest through "dirs", and the inner one is read by the same rules, which its file "x"
    // shows.
    auto nested = storages::api115::read_shared_dir1(R"({"dir_name":"a","dirs":[{"dir_name":"b","files":["x"]}]})");
    ASSERT_TRUE(nested);
    ASSERT_TRUE(nested->dirs);
    EXPECT_EQ(nested->dirs->front().files->front(), "x");
    // The object form may leave fields out, but the array form may not: two values are too few.
    EXPECT_FALSE(storages::api115::read_shared_dir1(R"(["a",null])"));
    // A repeated field is refused instead of letting one of the two values win.
    EXPECT_FALSE(storages::api115::read_shared_dir1(R"({"dir_name":"a","dir_name":"b"})"));
    // The second form is stricter than the first, as null is no valid list of files here.
    EXPECT_FALSE(storages::api115::read_shared_dir2(R"({"fold_name":"a","files":null})"));
    // Read by position as name, files and subfolders. The inner array is a folder "b" with the
    // file "l" and no subfolders of its own.
    auto two = storages::api115::read_shared_dir2(R"(["a",[],[["b",["l"],[]]]])");
    ASSERT_TRUE(two);
    EXPECT_EQ(two->sub_fold.front().files.front(), "l");
}

TEST(Cloud115Retired, ShareLinksAreCheckedBeforeTheRemovalError) {
    struct Case {
        const char* link;
        std::string kind;
    };
    // The check looks at the shape of the URL and not at the host, the scheme or the share code,
    // so "weird:/s/abc" and a link with nothing after "/s/" get through to the removal error. The
    // mailto address does parse, but it has no hierarchical path and is called an invalid share
    // link. Plain text, a bare path and an empty string do not parse as absolute URLs.
    const Case cases[] = {
        {"https://115.example/s/abc?password=x", "removal"},
        {"https://115.example/s/", "removal"},
        {"HTTPS://x/s/c", "removal"},
        {"weird:/s/abc", "removal"},
        {"weird://host/s", "removal"},
        {"mailto:someone@example.org", "InvalidData"},
        {"plain text, not a URL", "UrlParse"},
        {"/s/abc", "UrlParse"},
        {"", "UrlParse"},
    };
    auto api = web115_account();
    const auto folder = web115_entry(*api, "12", "dir", true);
    for (const auto& test : cases) {
        auto result = block_on(api->add_shared_link(*folder, test.link, "pw"));
        ASSERT_FALSE(result) << test.link;
        if (test.kind == "removal") {
            EXPECT_EQ(result.error(), removal_error()) << test.link;
        } else if (test.kind == "InvalidData") {
            EXPECT_EQ(result.error(), CoreError(ErrorKind::InvalidData, "invalid share link")) << test.link;
        } else {
            // The kind alone is compared, so the wording of the parser's message may change
            // without breaking the test.
            EXPECT_EQ(result.error().kind(), ErrorKind::UrlParse) << test.link << ": " << result.error().display();
        }
    }
}

ConformanceTarget web115_target() {
    ConformanceTarget target;
    target.name = "Cloud115Web";
    // The setup builds a new account and work folder each time it is called and hands both over in
    // the result, so nothing here has to outlive the function.
    target.setup = [] {
        auto api = web115_account();
        auto workdir = web115_entry(*api, "100", "work", true);
        return ConformanceSetup{api, workdir};
    };
    // The names are plain strings, so the compiler can't catch a misspelt one. Keep them equal to
    // the names the conformance suite uses.
    target.unsupported = {"get_space_info",
                          "create_folder",
                          "rename_entry",
                          "copy_entry",
                          "move_entry",
                          "search",
                          "get_file_detail_properties",
                          "add_offline_files",
                          "remove_offline_files",
                          "get_offline_files",
                          "get_offline_files_by_path",
                          "create_tmp_local_file",
                          "load_tmp_local_file",
                          "lazy_read",
                          "read",
                          "write",
                          "truncate",
                          "copy",
                          "logout",
                          "load_from_messagepack"};
    return target;
}

// Runs the shared provider checks on this storage. The name given here matches target.name above.
TAVRIN_PROVIDER_CONFORMANCE(Cloud115Web, web115_target());

}  // namespace
}  // namespace cloudapi::testing
