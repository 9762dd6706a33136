// The web front on loopback, driven by curl: static files of the web root,
// the log route, the API and WebDAV routes without their handlers, CORS and
// tracing, and requests that try to leave their folders.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "kit/data_dir.hpp"
#include "grpc_server/access/token_store.hpp"
#include "support/eventually.hpp"
#include "web_support.hpp"

namespace {

namespace fs = std::filesystem;
using test::curl;

// 200 KiB of varied bytes: more than three 64 KiB chunks.
std::string big_content() {
    // Line numbers make nearly every stretch of the text different, so a lost, repeated or swapped
    // chunk changes the content. The size is checked before a line is added, so the text ends on a
    // whole line just past the limit: 7920 lines, 204810 bytes. The result is the same on each
    // call, which lets tests build it again to compare.
    std::string text;
    for (int i = 0; text.size() < 200 * 1024; ++i) {
        text += "line " + std::to_string(i) + " of the big file\n";
    }
    return text;
}

// One server and one web root serve all tests of the suite. The members are static because gtest
// makes a new fixture object for each test, while SetUpTestSuite runs once before the first. A
// file that a test adds or changes under the root is therefore seen by the tests after it.
class WebServerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        root_ = new fs::path(test::fresh_dir("wwwroot"));
        test::write_file(*root_ / "index.html", "<h1>home</h1>");
        test::write_file(*root_ / "app.js", "console.log(1);");
        test::write_file(*root_ / "docs" / "index.html", "<p>docs</p>");
        test::write_file(*root_ / "empty" / "keep.txt", "x");
        test::write_file(*root_ / "big.bin", big_content());
        // This file lies exactly where an API path would map to in the web root. Its text holds
        // the word "static", which ApiPathsGetTheUnimplementedAnswer searches for in the refused
        // answers.
        test::write_file(*root_ / "tavrin.TavrinFileSrv" / "GetToken", "static, not the API");
        // Files outside the web root and the log folder that no request may reach.
        test::write_file(root_->parent_path() / "outside.txt", "outside secret");
        // Both files hold the word "secret", and TraversalAttemptsFindNothing searches each answer
        // for it. A new file meant to stay out of reach needs that word too, or a leak of it goes
        // unnoticed.
        test::write_file(cloudapi::kit::get_data_dir() / "secret.txt", "data folder secret");
        // Links inside the web root: out of it (absolute and relative), and
        // one that stays inside, which is served.
        fs::create_symlink(root_->parent_path(), *root_ / "outside_link");
        // A relative target is resolved from the folder that holds the link, so this one leads to
        // the outside.txt written next to the web root.
        fs::create_symlink("../outside.txt", *root_ / "relative_link.txt");
        fs::create_symlink("/etc", *root_ / "etc_link");
        fs::create_symlink("docs/index.html", *root_ / "docs_link.html");
        auto log_dir = cloudapi::kit::get_log_dir();
        test::write_file(log_dir / "service.log", "first line\nsecond line\n");
        // A folder with a log file's name: the name alone looks fine, so only a check of the file
        // type can turn it down.
        fs::create_directories(log_dir / "folder.log");
        // create_symlink throws when the name is taken, so a link left in the log folder by an
        // earlier run has to go first. remove deletes the link itself, not its target, and does
        // nothing when there is none.
        fs::remove(log_dir / "link.log");
        fs::create_symlink(cloudapi::kit::get_data_dir() / "secret.txt", log_dir / "link.log");

        cloudapi::settings::WebConfig web;
        web.www_root = root_->string();
        web.http_port = test::free_port();
        server_ = new test::WebServerRun(web);
    }
    static void TearDownTestSuite() {
        // The server goes first, while the folder it serves is still described by root_. Deleting
        // root_ frees only the path object; the files stay on disk.
        delete server_;
        delete root_;
    }

    static std::string url(std::string_view path) { return server_->http_url(path); }

    static fs::path* root_;
    static test::WebServerRun* server_;
};
fs::path* WebServerTest::root_ = nullptr;

// Whether this process (the server runs in it) has `path` open.
bool held_open_here(const fs::path& path) {
    // The entries in /proc/self/fd are links to absolute, resolved paths, so the path is made
    // canonical before it is compared with them.
    std::error_code ec;
    const fs::path target = fs::canonical(path, ec);
    for (const auto& fd : fs::directory_iterator("/proc/self/fd", ec)) {
        // A descriptor may be closed between the listing and this read. The overload with an error
        // code then gives an empty path instead of throwing, and the search goes on.
        std::error_code link_error;
        if (fs::read_symlink(fd.path(), link_error) == target) return true;
    }
    return false;
}
test::WebServerRun* WebServerTest::server_ = nullptr;

TEST_F(WebServerTest, AnnouncesBothPlainListenersOnStandardOutput) {
    // Two tasks, one for the IPv6 and one for the IPv4 listener. A finished task would mean that
    // its listener has stopped.
    ASSERT_EQ(server_->tasks().size(), 2u);
    for (const auto& task : server_->tasks()) {
        EXPECT_FALSE(task.is_finished());
    }
    // The prefix is 17 characters long, so what remains of the address is the port alone. Both
    // listeners must announce this same port, IPv6 first.
    auto port = url("").substr(std::string("http://127.0.0.1:").size());
    EXPECT_EQ(server_->printed(), "http server is listening on [::]:" + port +
                                      "\nhttp server is listening on 0.0.0.0:" + port + "\n");
}

TEST_F(WebServerTest, ServesStaticFilesOverBothProtocols) {
    // With prior knowledge curl speaks HTTP/2 from the first byte, without an upgrade from
    // HTTP/1.1, so the plain port has to recognise both protocols.
    for (std::string protocol : {"--http1.1", "--http2-prior-knowledge"}) {
        auto home = curl({protocol, url("/")});
        EXPECT_EQ(home.status, 200) << protocol;
        EXPECT_EQ(home.body, "<h1>home</h1>");
        EXPECT_EQ(home.header("content-type"), "text/html");
        EXPECT_EQ(home.http_version, protocol == "--http1.1" ? "1.1" : "2");

        auto script = curl({protocol, url("/app.js")});
        EXPECT_EQ(script.header("content-type"), "text/javascript");
        EXPECT_EQ(script.header("accept-ranges"), "bytes");
        EXPECT_TRUE(script.header("etag").has_value());
        EXPECT_TRUE(script.header("last-modified").has_value());

        auto big = curl({protocol, url("/big.bin")});
        EXPECT_EQ(big.status, 200);
        EXPECT_EQ(big.body, big_content()) << protocol;
        EXPECT_EQ(big.header("content-length"), std::to_string(big_content().size()));
    }
}

TEST_F(WebServerTest, FoldersRedirectsAndMissingFiles) {
    // Without -L curl does not follow the redirect, so the 307 and its location can be checked
    // themselves.
    auto docs = curl({url("/docs")});
    EXPECT_EQ(docs.status, 307);
    EXPECT_EQ(docs.header("location"), "/docs/");
    auto with_query = curl({url("/docs?x=1&y=2")});
    EXPECT_EQ(with_query.header("location"), "/docs/?x=1&y=2");
    // Empty pieces are dropped, so a redirect never points at another host.
    auto doubled = curl({"--path-as-is", url("//docs")});
    // A location of "//docs/" would be read by a client as the host "docs", which is why the
    // doubled slash must be gone here.
    EXPECT_EQ(doubled.header("location"), "/docs/");

    auto folder = curl({url("/docs/")});
    EXPECT_EQ(folder.status, 200);
    EXPECT_EQ(folder.body, "<p>docs</p>");

    auto followed = curl({"-L", url("/docs")});
    EXPECT_EQ(followed.body, "<p>docs</p>");

    // This folder exists and holds keep.txt but no index.html: the answer is a plain 404, not a
    // listing of its names.
    auto no_index = curl({url("/empty/")});
    EXPECT_EQ(no_index.status, 404);
    EXPECT_EQ(no_index.body, "");
    auto missing = curl({url("/missing.html")});
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.body, "");
    // The trailing slash asks for a folder, so an existing file of that name does not count.
    auto file_as_folder = curl({url("/app.js/")});
    EXPECT_EQ(file_as_folder.status, 404);
}

TEST_F(WebServerTest, OnlyGetAndHeadOnStaticFiles) {
    // OPTIONS is in the list on purpose: the preflight answer that API paths get does not extend
    // to static files.
    for (std::string method : {"POST", "PUT", "DELETE", "OPTIONS"}) {
        auto answer = curl({"-X", method, url("/")});
        EXPECT_EQ(answer.status, 405) << method;
        EXPECT_EQ(answer.header("allow"), "GET,HEAD");
    }
    auto head = curl({"-I", url("/big.bin")});
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.header("content-length"), std::to_string(big_content().size()));
    // curl -I writes the head where the body would go: nothing follows it.
    EXPECT_EQ(head.body, head.headers);
}

TEST_F(WebServerTest, RangeRequests) {
    const std::string content = big_content();
    // An empty content_range stands for a missing header, because the check below reads an absent
    // header as an empty string.
    struct Case {
        std::string range;
        int status;
        std::string content_range;
        std::string body;
    };
    const std::string size = std::to_string(content.size());
    // Both ends of a range are inclusive, so 0-9 is ten bytes. With 204810 bytes in the file,
    // 65530-131080 crosses the 64 KiB marks at 65536 and 131072, and -5 becomes 204805-204809. A
    // start at 204810 is one past the last byte and gives 416 with the size alone. Two ranges in
    // one header are answered with the whole file and 200, not with a multipart body.
    const std::vector<Case> cases = {
        {"bytes=0-9", 206, "bytes 0-9/" + size, content.substr(0, 10)},
        {"bytes=65530-131080", 206, "bytes 65530-131080/" + size, content.substr(65530, 131080 - 65530 + 1)},
        {"bytes=-5", 206, "bytes " + std::to_string(content.size() - 5) + "-" +
                              std::to_string(content.size() - 1) + "/" + size,
         content.substr(content.size() - 5)},
        {"bytes=200000-", 206, "bytes 200000-" + std::to_string(content.size() - 1) + "/" + size,
         content.substr(200000)},
        {"bytes=" + size + "-", 416, "bytes */" + size, ""},
        {"bytes=0-1,4-5", 200, "", content},
    };
    for (const auto& c : cases) {
        for (std::string protocol : {"--http1.1", "--http2-prior-knowledge"}) {
            auto answer = curl({protocol, "-H", "Range: " + c.range, url("/big.bin")});
            EXPECT_EQ(answer.status, c.status) << c.range;
            EXPECT_EQ(answer.header("content-range").value_or(""), c.content_range) << c.range;
            EXPECT_EQ(answer.body, c.body) << c.range << " " << protocol;
        }
    }
}

// A file that shrinks while it is sent can no longer fill the announced
// length: the response is broken off, never ended as if it were whole.
TEST_F(WebServerTest, ShrinkingFileBreaksTheResponseOff) {
    for (std::string protocol : {"--http1.1", "--http2-prior-knowledge"}) {
        auto path = *root_ / "shrinking.bin";
        // Written anew for each protocol, since the round before left the file at 1000 bytes.
        test::write_file(path, std::string(32 * 1024 * 1024, 'x'));
        // Shrunk once the response is under way (the server holds the file
        // open), however long curl takes to start on a busy machine.
        std::thread shrink([&] {
            cloudapi::testing::eventually([&] { return held_open_here(path); }, std::chrono::seconds(60));
            fs::resize_file(path, 1000);
        });
        // At 4 MiB a second the 32 MiB take about eight seconds, which leaves time to shrink the
        // file midway. At full loopback speed the whole file could be sent before the resize.
        auto answer = curl({protocol, "--limit-rate", "4M", url("/shrinking.bin")});
        // Joined before the checks: the thread uses path by reference, and a std::thread destroyed
        // while still joinable ends the process.
        shrink.join();
        // The exit code is what tells a broken response from a complete one. Only "not zero" is
        // asked for, as curl reports a short HTTP/1.1 body and a reset HTTP/2 stream with
        // different codes.
        EXPECT_NE(answer.exit_code, 0) << protocol;
        EXPECT_LT(answer.body.size(), 32u * 1024 * 1024) << protocol;
    }
}

TEST_F(WebServerTest, ConditionalRequests) {
    auto first = curl({url("/app.js")});
    auto etag = first.header("etag").value();
    auto modified = first.header("last-modified").value();

    auto same_tag = curl({"-H", "If-None-Match: " + etag, url("/app.js")});
    EXPECT_EQ(same_tag.status, 304);
    EXPECT_EQ(same_tag.body, "");
    EXPECT_EQ(same_tag.header("etag"), etag);
    // A 304 must not claim an empty representation.
    EXPECT_NE(same_tag.header("content-length").value_or("absent"), "0");
    // If-None-Match takes a list and compares weakly, so the W/ prefix is ignored and the second
    // entry matches.
    auto listed = curl({"-H", "If-None-Match: \"nope\", W/" + etag, url("/app.js")});
    EXPECT_EQ(listed.status, 304);
    auto other_tag = curl({"-H", "If-None-Match: \"other\"", url("/app.js")});
    EXPECT_EQ(other_tag.status, 200);
    // If-None-Match decides alone when both are sent.
    auto both = curl({"-H", "If-None-Match: \"other\"", "-H", "If-Modified-Since: " + modified,
                      url("/app.js")});
    // The date alone would give 304, as the next request shows, so 200 proves that the tag
    // decided.
    EXPECT_EQ(both.status, 200);

    auto since = curl({"-H", "If-Modified-Since: " + modified, url("/app.js")});
    EXPECT_EQ(since.status, 304);
    auto long_ago = curl({"-H", "If-Modified-Since: Sun, 06 Nov 1994 08:49:37 GMT", url("/app.js")});
    EXPECT_EQ(long_ago.status, 200);

    // If-Range keeps the range only while the tag still matches. With another tag the whole file
    // comes with 200, so a client never joins pieces of two different versions.
    auto range_same = curl({"-H", "Range: bytes=0-6", "-H", "If-Range: " + etag, url("/app.js")});
    EXPECT_EQ(range_same.status, 206);
    EXPECT_EQ(range_same.body, "console");
    auto range_changed = curl({"-H", "Range: bytes=0-6", "-H", "If-Range: \"old\"", url("/app.js")});
    EXPECT_EQ(range_changed.status, 200);
    EXPECT_EQ(range_changed.body, "console.log(1);");
}

TEST_F(WebServerTest, LogRouteServesLogFilesAsText) {
    auto log = curl({url("/log/service.log")});
    EXPECT_EQ(log.status, 200);
    EXPECT_EQ(log.body, "first line\nsecond line\n");
    EXPECT_EQ(log.header("content-type"), "text/plain; charset=utf-8");

    auto part = curl({"-H", "Range: bytes=6-9", url("/log/service.log")});
    EXPECT_EQ(part.status, 206);
    EXPECT_EQ(part.body, "line");

    auto head = curl({"-I", url("/log/service.log")});
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.body, head.headers);
    // "first line" and "second line" with their line ends are 11 and 12 bytes, 23 together.
    EXPECT_EQ(head.header("content-length"), "23");

    auto post = curl({"-X", "POST", url("/log/service.log")});
    EXPECT_EQ(post.status, 405);
}

// Every way out of the log folder or the web root ends in 404 with an empty
// body, never in a file elsewhere.
TEST_F(WebServerTest, LinkThatStaysInsideTheRootIsServed) {
    // Links are not refused as such: what counts is where the target lies. The links in the next
    // test fail because theirs is outside.
    auto answer = curl({url("/docs_link.html")});
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, "<p>docs</p>");
}

TEST_F(WebServerTest, TraversalAttemptsFindNothing) {
    // The escapes stand for a dot (%2e), a slash (%2F), a backslash (%5C) and a zero byte (%00);
    // %zz is no valid escape. An escaped slash matters because it splits a path only after
    // decoding, so a check made on the raw text would miss it.
    const std::vector<std::string> paths = {
        // The log route: one plain name directly in the log folder.
        "/log/..%2Fsecret.txt",
        "/log/..%2fsecret.txt",
        "/log/%2e%2e%2fsecret.txt",
        "/log/%2E%2E",
        "/log/..",
        "/log/.",
        "/log/..%5Csecret.txt",
        "/log/%2Fetc%2Fpasswd",
        "/log/%00service.log",
        "/log/link.log",
        "/log/folder.log",
        "/log/missing.log",
        "/log/%zz",
        // The static fallback: never above the web root.
        "/../outside.txt",
        "/%2e%2e/outside.txt",
        "/%2E%2E/outside.txt",
        "/.%2e/outside.txt",
        "/..%2Foutside.txt",
        "/docs/..%2F..%2Foutside.txt",
        "/docs/../../outside.txt",
        "/..%5Coutside.txt",
        "/..\\outside.txt",
        "/%5C..%5Coutside.txt",
        "/%2Fetc%2Fpasswd",
        "//etc/passwd",
        "/./../outside.txt",
        "/outside_link/outside.txt",
        "/relative_link.txt",
        "/etc_link/passwd",
        "/etc_link/",
    };
    for (const auto& path : paths) {
        // Without --path-as-is curl resolves the dot segments itself and would send
        // "/../outside.txt" as "/outside.txt", so the server would never see the attempt.
        auto answer = curl({"--path-as-is", url(path)});
        // Either status will do, as some of these paths can be rejected as malformed before a file
        // is looked for. The text "root:" is typical of /etc/passwd, the target of several paths.
        EXPECT_TRUE(answer.status == 404 || answer.status == 400) << path << " " << answer.status;
        EXPECT_EQ(answer.body.find("secret"), std::string::npos) << path;
        EXPECT_EQ(answer.body.find("root:"), std::string::npos) << path;
        if (path.starts_with("/log/") && answer.status == 404) {
            EXPECT_EQ(answer.body, "") << path;
            EXPECT_FALSE(answer.header("content-type").has_value()) << path;
        }
    }
}

// The API route speaks gRPC: a method without its handler yet and a path
// that names no method both answer status 12, trailers-only, once the
// device token lets them past the access check; plain HTTP/1 requests are
// refused with 400; the static file of the same name is never served.
TEST_F(WebServerTest, ApiPathsGetTheUnimplementedAnswer) {
    // An empty method name, the name that also exists as a static file, and a path with one
    // segment too many.
    const std::vector<std::string> paths = {"/tavrin.TavrinFileSrv/", "/tavrin.TavrinFileSrv/GetToken",
                                            "/tavrin.TavrinFileSrv/a/b"};
    // The "@" makes curl read the body from the file, and --data-binary sends its bytes unchanged,
    // as the binary gRPC framing needs.
    auto frame = "@" + test::empty_grpc_frame_file().string();
    // The server runs in this process, so the token read here is the one from its own store.
    const std::string bearer = "authorization: Bearer " + cloudapi::grpc_server::access::token_store().device_token();
    for (const auto& path : paths) {
        auto answer = curl({"--http2-prior-knowledge", "-X", "POST", "-H", "content-type: application/grpc",
                            "-H", bearer, "--data-binary", frame, url(path)});
        // gRPC reports a failed call in grpc-status and leaves the HTTP status at 200. With no
        // body there are no separate trailers, so the status is found among the headers.
        EXPECT_EQ(answer.status, 200) << path << " curl exit " << answer.exit_code;
        EXPECT_EQ(answer.header("grpc-status"), "12") << path << answer.headers;
        EXPECT_EQ(answer.header("content-type"), "application/grpc");
        EXPECT_EQ(answer.body, "");
        EXPECT_EQ(answer.header("access-control-allow-origin"), "*");
        EXPECT_EQ(answer.header("access-control-expose-headers"), "*");

        // Two kinds of HTTP/1 request: a well-formed gRPC call over the wrong protocol, and a
        // plain GET as a browser would send it. Both carry the token, so the 400 is not about
        // access.
        for (const std::vector<std::string>& http1 :
             {std::vector<std::string>{"--http1.1", "-X", "POST", "-H", "content-type: application/grpc",
                                       "-H", bearer, "--data-binary", frame, url(path)},
              std::vector<std::string>{"-H", bearer, url(path)}}) {
            auto refused = curl(http1);
            EXPECT_EQ(refused.status, 400) << path;
            EXPECT_EQ(refused.body.find("static"), std::string::npos);
        }
    }
}

// Browsers send no credentials with a preflight. This request has no token either, so the 200
// shows that the answer does not wait for the access check.
TEST_F(WebServerTest, CorsPreflightOfApiPathsIsAnsweredAtOnce) {
    auto preflight = curl({"-X", "OPTIONS", "-H", "Origin: https://app.example", "-H",
                           "Access-Control-Request-Method: POST", "-H",
                           "Access-Control-Request-Headers: x-grpc-web",
                           url("/tavrin.TavrinFileSrv/GetToken")});
    EXPECT_EQ(preflight.status, 200);
    EXPECT_EQ(preflight.body, "");
    EXPECT_EQ(preflight.header("access-control-allow-origin"), "*");
    EXPECT_EQ(preflight.header("access-control-allow-methods"), "*");
    EXPECT_EQ(preflight.header("access-control-allow-headers"), "*");
    EXPECT_FALSE(preflight.header("access-control-max-age").has_value());
    EXPECT_FALSE(preflight.header("access-control-allow-credentials").has_value());
    // No grpc-status means that the answer did not come from the gRPC route.
    EXPECT_FALSE(preflight.header("grpc-status").has_value());
}

TEST_F(WebServerTest, RoutesWithoutTheirHandlersAnswer404) {
    for (std::string path : {"/dav", "/dav/", "/dav/a/b.txt", "/static/http/h/true/a.mkv"}) {
        auto answer = curl({url(path)});
        EXPECT_EQ(answer.status, 404) << path;
    }
    auto propfind = curl({"-X", "PROPFIND", url("/dav/")});
    EXPECT_EQ(propfind.status, 404);
    auto post_stream = curl({"-X", "POST", url("/static/http/h/true/a.mkv")});
    // GET on this path gives 404 but POST gives 405, so the method is judged before the stream is
    // looked for.
    EXPECT_EQ(post_stream.status, 405);
}

TEST_F(WebServerTest, TracingCoversApiAndDavRoutesOnly) {
    // The names carry the check: the three requests that must leave no trace all contain
    // "untraced", so one search at the end covers them. No other test may use that word in a
    // traced path.
    curl({url("/dav/traced-dav")});
    // This request has no token and speaks HTTP/1, yet its start must be logged, so tracing
    // applies to refused requests too.
    curl({url("/tavrin.TavrinFileSrv/TracedApi")});
    curl({url("/log/untraced.log")});
    curl({url("/static/http/h/true/untraced.mkv")});
    curl({url("/untraced-static")});
    auto log = test::main_log_text();
    EXPECT_NE(log.find("DEBUG http-request: cloudapi::web_server: started GET /dav/traced-dav\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("DEBUG http-request: cloudapi::web_server: started GET /tavrin.TavrinFileSrv/TracedApi\n"),
              std::string::npos);
    // The latency differs from run to run, so the search stops right before its value.
    EXPECT_NE(log.find("DEBUG http-request: cloudapi::web_server: finished processing request latency="),
              std::string::npos);
    EXPECT_NE(log.find("cloudapi::web_server"), std::string::npos);
    EXPECT_EQ(log.find("untraced"), std::string::npos) << log;
}

}  // namespace

// The web root is found by its path again (within a tenth of a second on
// each worker): a folder put in its place is served, over both protocols.
TEST(ReplacedWebRoot, TheFolderNowAtThePathIsServed) {
    const fs::path root = test::fresh_dir("replaced_root");
    const fs::path next = test::fresh_dir("replaced_root_next");
    const fs::path old = root.parent_path() / "replaced_root_old";
    // A folder left by an earlier run would make the rename to this path fail, as a folder cannot
    // replace one that is not empty.
    fs::remove_all(old);
    test::write_file(root / "page.html", "first");
    cloudapi::settings::WebConfig web;
    web.www_root = root.string();
    web.http_port = test::free_port();
    test::WebServerRun server(web);

    // Whether every one of several requests (spread over the server's
    // workers) gets `status` and `body`.
    auto all_serve = [&](int status, const std::string& body) {
        for (std::string protocol : {"--http1.1", "--http2-prior-knowledge"}) {
            for (int i = 0; i < 4; ++i) {
                auto page = curl({protocol, server.http_url("/page.html")});
                if (page.status != status || page.body != body) return false;
            }
        }
        return true;
    };
    struct Step {
        std::string what;
        std::function<void()> replace;
        int status;
        std::string served;
    };
    // The steps build on each other and must stay in this order: the second keeps the first folder
    // aside as old, and the fourth brings it back. Each step serves a different text than the one
    // before, so an answer from the previous folder cannot pass.
    const std::vector<Step> steps = {
        {"the first folder", [] {}, 200, "first"},
        {"a folder renamed over the path",
         [&] {
             test::write_file(next / "page.html", "second");
             fs::rename(root, old);
             fs::rename(next, root);
         },
         200, "second"},
        {"the folder removed and made again",
         [&] {
             fs::remove_all(root);
             test::write_file(root / "page.html", "third");
         },
         200, "third"},
        {"the old folder moved back",
         [&] {
             // The path must be free again before the rename. Its "first" text shows that a folder
             // served earlier is picked up once more when it returns.
             fs::remove_all(root);
             fs::rename(old, root);
         },
         200, "first"},
        {"no folder at the path", [&] { fs::remove_all(root); }, 404, ""},
    };
    for (const auto& step : steps) {
        step.replace();
        // The change is noticed with a delay and by each worker for itself, so old answers are
        // allowed for a while. The 20 seconds are far above the expected tenth of a second, to
        // leave room on a busy machine.
        EXPECT_TRUE(cloudapi::testing::eventually([&] { return all_serve(step.status, step.served); },
                                                  std::chrono::seconds(20)))
            << step.what;
    }
}
