// Webhook files, the requests built from events, the rendering of bodies
// and the loading of the webhooks folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

#include "webhooks/config_template.hpp"
#include "webhooks/webhook_config.hpp"
#include "webhooks/webhook_manager.hpp"
#include "webhooks/webhook_notifiers.hpp"
#include "webhooks/webhook_redirects.hpp"
#include "webhooks/webhook_sender.hpp"

namespace {

using cloudapi::kit::ErrorKind;
using cloudapi::vfs::ChangeEvent;
using cloudapi::webhooks::Variables;
using cloudapi::webhooks::WebHookConfig;
using cloudapi::webhooks::WebhookEvent;
using cloudapi::webhooks::WebhookManager;
using cloudapi::webhooks::deserialize_webhook_config;
using cloudapi::webhooks::is_plain_webhook_file_name;
using cloudapi::webhooks::make_file_webhook_event;
using cloudapi::webhooks::make_mount_webhook_event;
using cloudapi::webhooks::redirect_target;
using cloudapi::webhooks::render_body;
using cloudapi::webhooks::render_template;
using cloudapi::webhooks::same_origin;
using cloudapi::webhooks::webhook_config_template;

namespace fs = std::filesystem;
using namespace cloudapi;
using namespace cloudapi::webhooks;

// Each row is a whole file. Empty text and unknown keys or sections load; a missing required key,
// a wrong type, a repeated key and broken syntax fail, and they share one error kind.
TEST(WebhookConfigTest, FilesThatLoadAndFilesThatFail) {
    struct Case {
        std::string text;
        bool loads;
    };
    const std::vector<Case> cases = {
        {"[file_system_watcher]\nenabled = true\nurl = \"http://x\"\n", true},
        {"", true},
        {"unknown = 1\n[global_params]\nenabled = true\nextra = \"x\"\n", true},
        {"global_params = { enabled = false, base_url = \"b\" }\n", true},
        {"[global_params]\nbase_url = \"b\"\n", false},                       // enabled required
        {"[file_system_watcher]\nurl = \"u\"\n", false},                       // enabled required
        {"[mount_point_watcher]\nenabled = true\n", false},                   // url required
        {"[global_params]\nenabled = \"true\"\n", false},                     // wrong type
        {"[global_params]\nenabled = true\n[global_params.default_headers]\nx = 1\n", false},
        {"[global_params]\nenabled = true\nenabled = false\n", false},        // key twice
        {"[file_system_watcher\n", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto config = deserialize_webhook_config(c.text);
        EXPECT_EQ(config.has_value(), c.loads);
        if (!config) {
            EXPECT_EQ(config.error().kind(), ErrorKind::TomlDeserialze);
        }
    }
    // Leaving out [global_params] altogether counts as enabled, whereas a section that is present
    // must state the switch itself.
    auto only_watcher = deserialize_webhook_config("[file_system_watcher]\nenabled = true\nurl = \"u\"\n");
    ASSERT_TRUE(only_watcher);
    EXPECT_TRUE(only_watcher->global_params.enabled);
    EXPECT_FALSE(only_watcher->global_params.base_url);
}

TEST(WebhookConfigTest, TemplateParsesWithBothWatchersOff) {
    // Pins the length of the template, so an edit of its text needs this number changed as well.
    EXPECT_EQ(webhook_config_template().size(), 3807u);
    EXPECT_TRUE(webhook_config_template().ends_with("user-agent = \"tavrin2/{version}/mount\"\n"));
    auto config = deserialize_webhook_config(webhook_config_template());
    ASSERT_TRUE(config) << config.error().display();
    // With the global switch off the template produces no file event, whatever its watcher section
    // says.
    EXPECT_FALSE(config->global_params.enabled);
    // Asserted because the next line reads through the optional.
    ASSERT_TRUE(config->file_system_watcher && config->mount_point_watcher);
    EXPECT_EQ(config->file_system_watcher->headers->at("additional_header"), "value");
}

TEST(WebhookConfigTest, PlainFileNamesOnly) {
    // Neither the .toml ending nor the absence of spaces is required of a name.
    for (const char* name : {"alerts", "alerts.toml", "a.b", "x y"}) EXPECT_TRUE(is_plain_webhook_file_name(name)) << name;
    // Both kinds of slash are refused, whatever the platform's separator is, and "..toml" shows
    // that two leading dots are refused without any separator.
    for (const char* name : {"", "..", "../config", "a/b", "a\\b", "..toml", "sub/../x"}) {
        EXPECT_FALSE(is_plain_webhook_file_name(name)) << name;
    }
}

// Uses EXPECT because ASSERT cannot return from a function that has a result. Text that fails to
// load marks the test as failed and gives a default config, so the caller can go on.
WebHookConfig config_of(const std::string& text) {
    auto config = deserialize_webhook_config(text);
    EXPECT_TRUE(config) << config.error().display();
    return config.value_or(WebHookConfig{});
}

TEST(WebhookEventTest, FileRequestsFromWatchers) {
    const WebHookConfig config = config_of(
        "[global_params]\nenabled = true\nbase_url = \"http://h/a b/\"\n"
        "[global_params.default_headers]\ncontent-type = \"text/plain\"\nx-base = \"{base_url}x\"\n"
        "Content-Type = \"kept\"\n"
        "[file_system_watcher]\nenabled = true\nmethod = \"get\"\nbody = \"b\"\n"
        "url = \"{base_url}f?d={device_name}\"\n"
        "[file_system_watcher.headers]\ncontent-type = \"application/json\"\n");
    // The three changes travel in one request, as three items of its data in this order.
    const std::vector<ChangeEvent> events = {ChangeEvent::created("/a", true), ChangeEvent::deleted("/b", false),
                                             ChangeEvent::renamed("/c", "/d", false)};
    auto event = make_file_webhook_event(config, events);
    ASSERT_TRUE(event);
    EXPECT_EQ(event->event_category, "file");
    EXPECT_EQ(event->event_name, "notify");
    // The base address is pasted in as it stands: its space is not encoded and its final slash
    // serves as the separator. The device name is still a placeholder at this stage.
    EXPECT_EQ(event->url, "http://h/a b/f?d={device_name}");
    EXPECT_TRUE(event->is_post);  // only "GET" exactly selects GET
    EXPECT_EQ(event->body, "b");
    // The watcher's content-type replaces the default of the same spelling. "Content-Type" differs
    // in case, so it is another key and stays beside it.
    EXPECT_EQ(event->headers, (std::map<std::string, std::string>{
                                  {"Content-Type", "kept"}, {"content-type", "application/json"},
                                  {"x-base", "http://h/a b/x"}}));
    ASSERT_EQ(event->data.size(), 3u);
    // A change without a destination still carries the key with empty text, so a template that
    // uses it gets an empty value and not a leftover placeholder.
    EXPECT_EQ(event->data[0], (Variables{{"action", "create"}, {"is_dir", "true"}, {"source_file", "/a"},
                                         {"destination_file", ""}}));
    EXPECT_EQ(event->data[1].at("action"), "delete");
    EXPECT_EQ(event->data[2], (Variables{{"action", "rename"}, {"is_dir", "false"}, {"source_file", "/c"},
                                         {"destination_file", "/d"}}));

    // No base_url: the placeholder stays.
    auto bare = make_file_webhook_event(config_of("[file_system_watcher]\nenabled = true\nurl = \"{base_url}/x\"\nmethod = \"GET\"\n"), events);
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->url, "{base_url}/x");
    EXPECT_FALSE(bare->is_post);

    // Switched off, absent, or for the other watcher: nothing.
    for (const char* text : {"[global_params]\nenabled = false\n[file_system_watcher]\nenabled = true\nurl = \"u\"\n",
                             "[file_system_watcher]\nenabled = false\nurl = \"u\"\n",
                             "[mount_point_watcher]\nenabled = true\nurl = \"u\"\n"}) {
        // In the first row the watcher itself is enabled, so it is the global switch that holds
        // the event back.
        EXPECT_FALSE(make_file_webhook_event(config_of(text), events)) << text;
    }
}

TEST(WebhookEventTest, MountRequestsTakeTheFirstAction) {
    const WebHookConfig config = config_of("[mount_point_watcher]\nenabled = true\nurl = \"u/{event_name}\"\n");
    // The batch mixes two actions. The event is named after the first, "unmount", while the data
    // keeps both with their own action.
    auto event = make_mount_webhook_event(config, {{"unmount", "/m1", "success", ""}, {"mount", "/m2", "failed", "busy"}});
    ASSERT_TRUE(event);
    EXPECT_EQ(event->event_category, "mount_point");
    EXPECT_EQ(event->event_name, "unmount");
    ASSERT_EQ(event->data.size(), 2u);
    EXPECT_EQ(event->data[1], (Variables{{"action", "mount"}, {"mount_point", "/m2"}, {"status", "failed"},
                                         {"reason", "busy"}}));
    // An empty batch has no first action to take a name from, so there is no event.
    EXPECT_FALSE(make_mount_webhook_event(config, {}));
}

TEST(WebhookEventTest, TemplatesReplaceEveryOccurrence) {
    // Variables are applied one after another over the whole text. After a the text is
    // "1-1-{b}-{c}"; b then inserts "{a}", which stays because the turn of a is over. No variable
    // is called c, so {c} stays too.
    EXPECT_EQ(render_template("{a}-{a}-{b}-{c}", {{"a", "1"}, {"b", "{a}"}}), "1-1-{a}-{c}");
    // Here a inserts "{b}" before b has its turn, so the result is replaced once more.
    EXPECT_EQ(render_template("{a}", {{"a", "{b}"}, {"b", "x"}}), "x");  // inserted text is seen later
    EXPECT_EQ(render_template("", {{"a", "1"}}), "");
}

// A body that parses as JSON is filled by member name, and its placeholders are not looked at;
// other text has its placeholders replaced.
TEST(WebhookBodyTest, JsonBodiesFilledByMemberName) {
    const Variables variables{{"device_name", "pc"}, {"event_time", "17"}, {"version", "1.0"}};
    const std::vector<Variables> data{{{"action", "create"}, {"is_dir", "false"}},
                                      {{"action", "delete"}, {"is_dir", "true"}}};
    struct Case {
        std::string body;
        std::string sent;
    };
    // In the first row "version" becomes "1.0" although its template value names another variable,
    // and "zeta" keeps its placeholder since no variable has that name. The array repeats its
    // first element once per data item and drops the second. Inside it the names are looked up in
    // the item, so "device_name" stays "t". Filled values become strings, and members come out
    // sorted by name.
    const std::vector<Case> cases = {
        {R"({"version":"{device_name}","zeta":"{device_name}","event_time":0,"data":[{"action":"{x}","is_dir":1,"device_name":"t"},{"other":1}]})",
         R"({"data":[{"action":"create","device_name":"t","is_dir":"false"},{"action":"delete","device_name":"t","is_dir":"true"}],"event_time":"17","version":"1.0","zeta":"{device_name}"})"},
        {"{}", "{}"},
        {"  1.50 ", "1.5"},
        {R"({"list":[]})", R"({"list":[]})"},
        {"device {device_name} at {event_time}: {action}", "device pc at 17: {action}"},
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        EXPECT_EQ(render_body(c.body, variables, data), c.sent);
    }
    // With no data items the element is repeated zero times, which leaves an empty array.
    EXPECT_EQ(render_body(R"({"data":[{"a":1}]})", variables, {}), R"({"data":[]})");
    // Nested past what the rendering may recurse through: sent as text.
    const std::string deep = std::string(100'000, '[') + std::string(100'000, ']');
    // The text holds no placeholder, so sending it as text gives it back unchanged.
    EXPECT_EQ(render_body(deep, variables, data), deep);
}

TEST(WebhookBodyTest, NestedArraysRenderWithinTheBound) {
    // A full batch of file changes: every array level repeats its element
    // once per item, so twelve levels would make 10^12 copies.
    const std::vector<Variables> batch(10, Variables{{"action", "create"}, {"is_dir", "false"}});
    std::string inner = "[";
    for (int i = 0; i < 10; ++i) inner += std::string(i == 0 ? "" : ",") + R"({"action":"create"})";
    inner += "]";
    // The outer array repeats its element, the inner array, ten times, and the inner one holds ten
    // objects: 100 in total, still within the bound.
    std::string outer = "[";
    for (int i = 0; i < 10; ++i) outer += (i == 0 ? "" : ",") + inner;
    outer += "]";
    EXPECT_EQ(render_body(R"({"d":[[{"action":1}]]})", {}, batch), R"({"d":)" + outer + "}");
    // Past the bound the template goes as text, as a too-deep one does.
    const Variables variables{{"device_name", "pc"}};
    const std::string nested = R"({"device_name":"{device_name}","data":[[[[[[[[[[[[{"action":1}]]]]]]]]]]]]})";
    // The placeholder is replaced but the arrays are not repeated and "action" keeps its 1, which
    // tells the text path from the JSON one.
    EXPECT_EQ(render_body(nested, variables, batch),
              R"({"device_name":"pc","data":[[[[[[[[[[[[{"action":1}]]]]]]]]]]]]})");
}

TEST(WebhookRedirectTest, TargetsAndOrigins) {
    // Locations are resolved against the address that sent them: "z#frag" from /x/y gives /x/z
    // without the fragment, and "//b:2/c" takes over the scheme. A scheme other than http or https
    // gives no target.
    const struct {
        const char* from;
        const char* location;
        std::optional<std::string> target;
    } targets[] = {
        {"http://a:1/x/y?q=1", "/z", "http://a:1/z"},
        {"http://a:1/x/y", "z#frag", "http://a:1/x/z"},
        {"http://a:1/x", "https://b/c", "https://b/c"},
        {"http://a:1/x", "//b:2/c", "http://b:2/c"},
        {"http://a:1/x", "ftp://b/c", std::nullopt},
        {"http://a:1/x", "file:///etc/passwd", std::nullopt},
    };
    for (const auto& t : targets) {
        EXPECT_EQ(redirect_target(t.from, t.location), t.target) << t.from << " + " << t.location;
    }
    // An origin is scheme, host and port. Host case does not count, a missing port means 80 or 443
    // by scheme, and user info is ignored. Hosts are compared whole, so a longer name with the
    // same beginning differs. The colons inside an IPv6 address must not be taken for a port.
    const struct {
        const char* a;
        const char* b;
        bool same;
    } origins[] = {
        {"http://Host:80/a", "http://host/b", true},
        {"https://h/a", "https://h:443/b?c", true},
        {"http://h/a", "https://h/a", false},
        {"http://h:1/a", "http://h:2/a", false},
        {"http://user@h:1/{unknown}", "http://h:1/x", true},
        {"http://[::1]:8080/a", "http://[::1]:8080/b", true},
        {"http://[::1]:8080/a", "http://[::1]/b", false},
        {"http://h.example/a", "http://h.example.evil/a", false},
    };
    for (const auto& o : origins) EXPECT_EQ(same_origin(o.a, o.b), o.same) << o.a << " / " << o.b;
}

class WebhookFolderTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Process id and test name keep tests that run at the same time out of each other's
        // folder. The removal that follows clears what an earlier process with the same id may
        // have left.
        home_ = fs::temp_directory_path() / ("webhook-folder-" + std::to_string(::getpid()) + "-" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(home_);
        fs::create_directories(home_);
    }
    // Runs after the test body, so the manager local to it is already destroyed when the folder
    // goes.
    void TearDown() override { fs::remove_all(home_); }

    // Makes the parent folders too, so writing webhooks/a.toml also creates the webhooks folder.
    // The stream closes at the end of its statement, so the manager reads complete text.
    void write(const fs::path& path, const std::string& text) {
        fs::create_directories(path.parent_path());
        std::ofstream(path) << text;
    }

    fs::path home_;
};

// The watcher's two required keys and a method left to its default.
constexpr const char* kValid = "[file_system_watcher]\nenabled = true\nurl = \"u\"\n";

TEST_F(WebhookFolderTest, LegacyFileMovedIntoAnEmptyFolder) {
    write(home_ / "webhook.toml", kValid);
    WebhookManager manager(home_);
    // The config is known at once, so the move has to come before the folder is loaded.
    EXPECT_TRUE(manager.has_config("webhook.toml"));
    EXPECT_TRUE(fs::exists(home_ / "webhooks" / "webhook.toml"));
    EXPECT_FALSE(fs::exists(home_ / "webhook.toml"));
}

TEST_F(WebhookFolderTest, LegacyFileLeftWhenTheFolderHasEntries) {
    write(home_ / "webhook.toml", kValid);
    write(home_ / "webhooks" / "notes.txt", "x");
    WebhookManager manager(home_);
    // Any entry in the folder stops the move, even one that is no config, and the old file is not
    // read from its old place either.
    EXPECT_FALSE(manager.has_config("webhook.toml"));
    EXPECT_TRUE(fs::exists(home_ / "webhook.toml"));
}

// The ending is matched with its case, so b.TOML is passed over, as is valid text in c.txt.
// bad.toml lacks its required switch and dir.toml is a folder; neither keeps a.toml from loading.
TEST_F(WebhookFolderTest, OnlyLoadableTomlFilesCount) {
    write(home_ / "webhooks" / "a.toml", kValid);
    write(home_ / "webhooks" / "b.TOML", kValid);
    write(home_ / "webhooks" / "c.txt", kValid);
    write(home_ / "webhooks" / "bad.toml", "[global_params]\n");
    fs::create_directories(home_ / "webhooks" / "dir.toml");
    WebhookManager manager(home_);
    const auto configs = manager.snapshot();
    ASSERT_EQ(configs.size(), 1u);
    EXPECT_TRUE(configs.contains("a.toml"));
    EXPECT_TRUE(manager.enqueue(WebhookEvent{}));
}

// A regular file stands where the folder belongs. Construction still succeeds with no configs, and
// the failure shows when an event is queued.
TEST_F(WebhookFolderTest, UnusableFolderClosesTheQueue) {
    write(home_ / "webhooks", "a file where the folder should be");
    WebhookManager manager(home_);
    EXPECT_TRUE(manager.snapshot().empty());
    auto queued = manager.enqueue(WebhookEvent{});
    ASSERT_FALSE(queued);
    EXPECT_EQ(queued.error().display(), "GeneralFailure channel closed");
}

}  // namespace
