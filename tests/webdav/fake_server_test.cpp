// The WebDAV storage against a scripted server: the requests it sends and
// the replies real servers give only sometimes (200 instead of 207, items
// without a length, unlimited quota, doubled roots, XML error bodies,
// silence).
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "storages/webdav/propfind_bodies.hpp"
#include "storages/webdav/webdav_error.hpp"
#include "http_client/http_client.hpp"
#include "support/fake_http_server.hpp"
#include "kit/throttler.hpp"
#include "kit/clock.hpp"
#include "kit/runtime.hpp"
#include "kit/task_handle.hpp"
#include "webdav_test_support.hpp"

namespace cloudapi::testing {

using cloudapi::http_client::get_http_client;
using cloudapi::http_client::http_client_pool;
using cloudapi::kit::CoreError;
using cloudapi::kit::ErrorKind;
using cloudapi::kit::FacilityError;
using cloudapi::kit::FileTime;
using cloudapi::kit::ManualClock;
using cloudapi::kit::ScopedClock;
using cloudapi::kit::Throttler;
using cloudapi::kit::block_on;
using cloudapi::kit::main_runtime;
using cloudapi::kit::spawn_task;
using cloudapi::kit::throttler_consume;
using cloudapi::transfers::queue::TaskStatus;
using cloudapi::vfs::entry::Entry;
using cloudapi::vfs::entry::EntryAttr;
using cloudapi::vfs::entry::EntryPtr;
using cloudapi::vfs::entry::FileType;
using cloudapi::vfs::entry::FlagCell;

namespace {

using namespace std::chrono_literals;

const char* const kDate = "Sun, 06 Nov 1994 08:49:37 GMT";
// The same moment as kDate in 100 ns ticks since 1601: the Unix seconds times 10,000,000 plus the
// distance from 1601 to 1970, which gives 124285853770000000. The LL suffix keeps the product out
// of 32-bit arithmetic.
const FileTime kDateFiletime = 784111777LL * 10000000 + 116444736000000000LL;

// Returns the bare text of a FacilityError so that tests can compare whole messages; errors with
// another payload fall back to their display form.
std::string error_text(const CoreError& error) {
    const auto* facility = std::get_if<FacilityError>(&error.payload());
    return facility ? facility->text : error.display();
}

// Pairs one scripted server with one account rooted at "/dav/". The members depend on each other
// in declaration order: account_ needs the server's address, api_ refers into account_, and root_
// is made by it. Paths given to the server start with "/dav", while entry ids do not.
class WebDavFake : public ::testing::Test {
protected:
    FakeHttpServer server_;
    // Long enough for a 40 MiB upload to a fake server on a busy machine;
    // the silence test has an account of its own with short limits.
    RegisteredWebDav account_{server_.url("/dav/"), "me", "secret", storages::webdav::WebDavTimeouts{5s, 5s}};
    storages::webdav::WebDavAPI& api_ = account_.api();
    EntryPtr root_ = account_.folder("/", "");

    void answer_listing(const std::string& path, std::vector<std::string> responses, unsigned status = 207) {
        server_.on("PROPFIND", path,
                   FakeResponse::text(status, dav_multistatus(responses), "application/xml; charset=utf-8"));
    }
};

// Eleven items go in and six come out. Dropped are the folder itself, the path outside the root,
// and three names that do not decode to a usable file name: one with an escaped "/", the parent
// folder and one with a zero byte.
TEST_F(WebDavFake, ListingReadsItemsAndSkipsTheFolderAndUnusableNames) {
    answer_listing("/dav/Docs/*", {
        dav_response("/dav/Docs/", true),
        dav_response("/dav/Docs/sub/", true, std::nullopt, kDate),
        dav_response("/dav/Docs/a%20b%2Bc.txt", false, 12, kDate),
        dav_response("/dav/Docs/undated.txt", false, 3, "1994-11-06T08:49:37Z"),
        dav_response("http://elsewhere:81/dav/Docs/absolute.bin", false, 7),
        dav_response("/dav/dav/x", true),
        dav_response("/dav/Docs/a%2Fb", false, 1),
        dav_response("/dav/Docs/%2E%2E", true),
        dav_response("/dav/Docs/nul%00", false, 1),
        dav_response("/outside/file", false, 1),
        "<d:response><d:href>/dav/Docs/negative</d:href><d:propstat><d:prop><d:resourcetype/>"
        "<d:getcontentlength>-5</d:getcontentlength></d:prop></d:propstat></d:response>",
    });
    auto folder = account_.folder("/Docs", "Docs");
    auto listed = block_on(api_.get_subfiles(*folder));
    ASSERT_TRUE(listed) << listed.error().display();
    std::vector<std::string> seen;
    for (const auto& e : *listed) seen.push_back(e->get_id() + "|" + e->get_name());
    // An absolute href is judged by its path alone, so the foreign host of absolute.bin does not
    // matter. "/dav/dav/x" loses the root once and keeps its second "dav".
    EXPECT_EQ(seen, (std::vector<std::string>{"/Docs/sub/|sub", "/Docs/a%20b%2Bc.txt|a b+c.txt",
                                              "/Docs/undated.txt|undated.txt", "/Docs/absolute.bin|absolute.bin",
                                              "/dav/x|x", "/Docs/negative|negative"}));
    EXPECT_TRUE((*listed)[0]->is_dir());
    EXPECT_EQ((*listed)[1]->get_size(), 12u);
    EXPECT_EQ((*listed)[1]->get_attr().write_time, kDateFiletime);
    // A date that cannot be read does not fail the listing; the entry gets the Unix epoch,
    // expressed in ticks since 1601.
    EXPECT_EQ((*listed)[2]->get_attr().write_time, 116444736000000000LL);
    // A negative length is taken as 0, whereas a file with no length at all fails the whole
    // listing (see ListingFailures).
    EXPECT_EQ((*listed)[5]->get_size(), 0u);

    // A folder is asked for with its trailing "/" (a server may redirect it otherwise).
    const auto requests = server_.requests("PROPFIND", "/dav/Docs/");
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.back().header("Depth"), "1");
    // The Base64 text is "me:secret", the user and password of account_.
    EXPECT_EQ(requests.back().header("Authorization"), "Basic bWU6c2VjcmV0");
    EXPECT_EQ(requests.back().body, std::string(storages::webdav::kListingBody));
    EXPECT_FALSE(requests.back().header("Content-Type"));
}

// One reply that must make a listing fail. An empty text means that only the error kind is
// checked, as for broken XML, where the wording is the parser's.
struct ListingFailure {
    const char* what;
    FakeResponse reply;
    std::string text;
};

TEST_F(WebDavFake, ListingFailures) {
    const std::vector<ListingFailure> cases = {
        {"200 instead of 207", FakeResponse::text(200, dav_multistatus({dav_response("/dav/", true)})),
         "list response code not 207: 200 OK"},
        {"401", FakeResponse::text(401, "no"),
         "list response code not 207: 401 Unauthorized, the server refused the user name or password"},
        {"500", FakeResponse::text(500, "no"), "list response code not 207: 500 Internal Server Error"},
        {"redirect reference",
         FakeResponse::text(207, dav_multistatus({"<d:response><d:href>/dav/r</d:href><d:propstat><d:prop>"
                                                  "<d:redirectref/></d:prop></d:propstat></d:response>"})),
         "redirect not support"},
        {"file without a length",
         FakeResponse::text(207, dav_multistatus({dav_response("/dav/", true), dav_response("/dav/f", false)})),
         "content_length not found"},
        {"not XML", FakeResponse::text(207, "<d:multistatus"), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Cleared for each case so that the count below shows the requests of this listing alone;
        // neither the 401 nor the 500 may lead to a retry.
        server_.clear_requests();
        server_.on("PROPFIND", "/dav/*", c.reply);
        auto listed = block_on(api_.get_subfiles(*root_));
        ASSERT_FALSE(listed);
        EXPECT_EQ(listed.error().kind(), ErrorKind::WebDavClientError);
        if (!c.text.empty()) {
            EXPECT_EQ(error_text(listed.error()), c.text);
        }
        EXPECT_EQ(server_.requests().size(), 1u) << "no second attempt";
    }
}

// Walks through the three outcomes of a quota query: unlimited space, real figures, and the
// fallback when the server gives none. A later answer for the same path takes the place of the
// earlier one.
TEST_F(WebDavFake, Quota) {
    const auto quota_reply = [](const std::string& used, const std::string& available) {
        return FakeResponse::text(
            207, dav_multistatus({"<d:response><d:href>/dav/</d:href><d:propstat><d:prop><d:quota-used-bytes>" +
                                  used + "</d:quota-used-bytes><d:quota-available-bytes>" + available +
                                  "</d:quota-available-bytes></d:prop><d:status>HTTP/1.1 200 OK</d:status>"
                                  "</d:propstat></d:response>"}));
    };
    // A negative number of available bytes means unlimited. The total is still available plus
    // used, hence the constant plus 5.
    server_.on("PROPFIND", "/dav/", quota_reply("5", "-3"));
    EXPECT_EQ(block_on(api_.get_space_info(*root_)),
              (vfs::provider::SpaceInfo{storages::webdav::kWebDavUnlimitedSpace + 5, 5, storages::webdav::kWebDavUnlimitedSpace}));
    const auto request = server_.requests("PROPFIND", "/dav/").back();
    // Depth 0 asks about the folder itself and not its children.
    EXPECT_EQ(request.header("Depth"), "0");
    EXPECT_EQ(request.body, std::string(storages::webdav::kQuotaBody));

    server_.on("PROPFIND", "/dav/", quota_reply("100", "900"));
    // The reply has no total; it is the sum 100 + 900 = 1000.
    EXPECT_EQ(block_on(api_.get_space_info(*root_)), (vfs::provider::SpaceInfo{1000, 100, 900}));

    const vfs::provider::SpaceInfo fallback{storages::webdav::kWebDavFallbackSpace, 0, storages::webdav::kWebDavFallbackSpace};
    // Apache's answer for a share without quota: the properties in a 404 block.
    server_.on("PROPFIND", "/dav/",
               FakeResponse::text(207, dav_multistatus({"<d:response><d:href>/dav/</d:href><d:propstat><d:prop>"
                                                        "<d:quota-available-bytes/><d:quota-used-bytes/></d:prop>"
                                                        "<d:status>HTTP/1.1 404 Not Found</d:status>"
                                                        "</d:propstat></d:response>"})));
    EXPECT_EQ(block_on(api_.get_space_info(*root_)), fallback);
    // A refused request is treated like missing properties: the caller gets the fallback figures
    // and not an error.
    server_.on("PROPFIND", "/dav/", FakeResponse::text(404, "gone"));
    EXPECT_EQ(block_on(api_.get_space_info(*root_)), fallback);
}

// The status must be readable from the error in both cases. From an XML error document, the
// exception name and message also go into the text; an HTML body must not get in the way of the
// status.
TEST_F(WebDavFake, RefusalsCarryStatusAndTheServersErrorDocument) {
    server_.on("DELETE", "/dav/locked.txt",
               FakeResponse::text(403,
                                  "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<d:error xmlns:d=\"DAV:\" "
                                  "xmlns:s=\"http://sabredav.org/ns\"><s:exception>Sabre\\DAV\\Exception\\Forbidden"
                                  "</s:exception><s:message>Permission denied</s:message></d:error>",
                                  "application/xml; charset=utf-8"));
    server_.on("DELETE", "/dav/gone.txt", FakeResponse::text(404, "<html>Not Found</html>", "text/html"));
    auto refused = block_on(api_.delete_by_id("/locked.txt", false));
    ASSERT_FALSE(refused);
    EXPECT_EQ(storages::webdav::webdav_error_status(refused.error()), 403);
    EXPECT_NE(error_text(refused.error()).find("Sabre\\DAV\\Exception\\Forbidden"), std::string::npos);
    EXPECT_NE(error_text(refused.error()).find("Permission denied"), std::string::npos);
    auto missing = block_on(api_.delete_by_id("/gone.txt", false));
    ASSERT_FALSE(missing);
    EXPECT_EQ(storages::webdav::webdav_error_status(missing.error()), 404);
}

TEST_F(WebDavFake, FolderCreationRenameAndMove) {
    server_.on("MKCOL", "/dav/*", FakeResponse::empty(201));
    server_.on("MOVE", "/dav/*", FakeResponse::empty(201));
    // The name is encoded when the id is built, "%" included, so "a b%" becomes "a%20b%25"; the
    // entry's name stays as given.
    auto made = block_on(api_.create_folder(*root_, "a b%"));
    ASSERT_TRUE(made) << made.error().display();
    // Folders are asked for with their trailing "/", and a new one has the
    // id a listing would report.
    EXPECT_EQ((*made)->get_id(), "/a%20b%25/");
    EXPECT_EQ((*made)->get_name(), "a b%");
    EXPECT_EQ(server_.requests("MKCOL", "/dav/a%20b%25/").size(), 1u);

    auto docs = account_.folder("/Docs/", "Docs");
    docs->set_parent(*root_);
    ASSERT_TRUE(block_on(api_.rename_entry(*docs, "Papers", cloudapi::vfs::provider::NameTaken::MustBeFree)));
    EXPECT_EQ(docs->get_id(), "/Papers/");
    auto rename = server_.requests("MOVE", "/dav/Docs/").at(0);
    // Destination is a full URL that includes the "/dav" root, unlike the id, which is relative to
    // it.
    EXPECT_EQ(rename.header("Destination"), server_.url("/dav/Papers/"));
    // Overwrite "F" makes the server answer 412 if the target exists; without it, WebDAV's default
    // is to replace the target.
    EXPECT_EQ(rename.header("Overwrite"), "F");
    docs->set_name("Papers");  // as the caller does after a rename

    auto archive = account_.folder("/Archive", "Archive");
    // The archive's id has no trailing "/", yet the moved folder's new id must contain exactly one
    // separator between the parts.
    ASSERT_TRUE(block_on(api_.move_entry(*docs, *archive, (*docs).get_name(), cloudapi::vfs::provider::NameTaken::MustBeFree)));
    EXPECT_EQ(docs->get_id(), "/Archive/Papers/");
    EXPECT_EQ(server_.requests("MOVE", "/dav/Papers/").at(0).header("Destination"),
              server_.url("/dav/Archive/Papers/"));

    // The log is emptied first so that the check below proves the root's rename is refused
    // locally, before anything is sent.
    server_.clear_requests();
    EXPECT_FALSE(block_on(api_.rename_entry(*root_, "x", cloudapi::vfs::provider::NameTaken::MustBeFree)));
    EXPECT_TRUE(server_.requests().empty());

    // From here on each MOVE is refused, replacing the 201 set at the start of the test.
    server_.on("MOVE", "/dav/*", FakeResponse::empty(412));
    auto kept = account_.folder("/Kept", "Kept");
    auto refused = block_on(api_.rename_entry(*kept, "Taken", cloudapi::vfs::provider::NameTaken::MustBeFree));
    ASSERT_FALSE(refused);
    // The server's 412 (Overwrite: F) is the taken name's refusal.
    EXPECT_EQ(refused.error().kind(), cloudapi::kit::ErrorKind::AlreadyExists);
    // The id may change only after the server has agreed; otherwise the entry would point at a
    // folder that is not its own.
    EXPECT_EQ(kept->get_id(), "/Kept");
    EXPECT_EQ(server_.requests("MOVE", "/dav/Kept/").size(), 1u)
        << "a folder id stored without its trailing \"/\" is asked for with it";
}

TEST_F(WebDavFake, DownloadAddressAndHeaders) {
    auto file = std::make_shared<Entry>(
        Entry::make(EntryAttr::make("/a%20b.txt", "a b.txt", FileType::RegularFile), api_));
    // The URL is the server's root plus the encoded id. It carries no credentials and no cookies;
    // whoever downloads must also send the headers from download_request_headers.
    auto url = block_on(api_.get_download_url(*file));
    ASSERT_TRUE(url);
    EXPECT_EQ(url->url, server_.url("/dav/a%20b.txt"));
    EXPECT_TRUE(url->cookies.empty());
    auto headers = block_on(api_.download_request_headers(*file, {}));
    ASSERT_TRUE(headers);
    EXPECT_EQ(*headers, (vfs::provider::HeaderList{{"authorization", "Basic bWU6c2VjcmV0"}}));
}

TEST_F(WebDavFake, AListingLargerThanTheLimitFailsClearly) {
    // A well-formed multistatus one item past the limit: the reader stops
    // at the limit rather than holding it all.
    std::string item = dav_response("/dav/Big/item-with-a-long-name-to-fill-the-reply.bin", false, 1);
    // The division rounds down, so one more item always takes the sum past the limit: with a limit
    // of 1000 and items of 300 bytes, 3 + 1 items make 1200.
    std::vector<std::string> items(storages::webdav::kMultistatusLimit / item.size() + 1, item);
    answer_listing("/dav/Big/*", std::move(items));
    auto listed = block_on(api_.get_subfiles(*account_.folder("/Big", "Big")));
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error().kind(), ErrorKind::WebDavClientError);
    // The limit itself must appear in the message, which tells this failure apart from a reply
    // that is merely malformed.
    EXPECT_NE(error_text(listed.error()).find("reply larger than " + std::to_string(storages::webdav::kMultistatusLimit) +
                                              " bytes"),
              std::string::npos)
        << listed.error().display();
}

TEST_F(WebDavFake, ASilentServerFailsTheRequest) {
    FakeHttpServer silent;
    // The reply would be valid but comes after 5 s, far beyond the 300 ms limits of the account
    // below, so only the timeout can end the request.
    silent.on("PROPFIND", "/dav/*", FakeResponse::text(207, dav_multistatus({})).with_delay(5s));
    RegisteredWebDav quick{silent.url("/dav/"), "quick", "secret", storages::webdav::WebDavTimeouts{300ms, 300ms}};
    auto listed = block_on(quick.api().get_subfiles(*quick.folder("/", "")));
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error().kind(), ErrorKind::WebDavClientError);
    // The failure comes from the transport and not from an HTTP status, yet it keeps the storage's
    // own error kind; prefix and duration in the text are what identify it.
    const std::string text = error_text(listed.error());
    EXPECT_TRUE(text.starts_with("transport failure: ")) << text;
    EXPECT_NE(text.find("no data moved for 300 ms"), std::string::npos) << text;
}

TEST_F(WebDavFake, UploadStreamsTheFileInChunksWithItsLength) {
    server_.on("PUT", "/dav/*", FakeResponse::empty(201));
    auto docs = account_.folder("/Docs", "Docs");
    // 40 MiB makes two full chunks of 16 MiB and a last one of 8 MiB, so both whole and partial
    // chunks are covered.
    const std::string content = pattern_content(40u << 20);
    auto file = account_.written_file(docs, "a b.txt", content);
    // Before the upload the entry has a local id with the name unencoded; a successful upload
    // replaces it with the encoded id the server knows, as checked below.
    EXPECT_EQ(file->get_id(), "/Docs/a b.txt");
    auto task = upload_task(file, TaskStatus::Transfer);
    auto uploaded = block_on(api_.upload(file, 0, true, *task));
    ASSERT_TRUE(uploaded) << uploaded.error().display();
    EXPECT_EQ(file->get_id(), "/Docs/a%20b.txt");
    const auto puts = server_.requests("PUT", "/dav/Docs/a%20b.txt");
    ASSERT_EQ(puts.size(), 1u);
    // The length is announced up front from the entry's size, although the body is streamed.
    EXPECT_EQ(puts[0].header("Content-Length"), std::to_string(content.size()));
    EXPECT_EQ(puts[0].header("Content-Type"), "application/octet-stream");
    // Compared inside EXPECT_TRUE so that a mismatch does not print two strings of 40 MiB.
    EXPECT_TRUE(puts[0].body == content);
    // 16 MiB, 32 MiB, then the whole size, which is not recorded.
    EXPECT_EQ(task->get_transferred_size(), 32u << 20);
}

TEST_F(WebDavFake, UploadChargesTheProcessUploadLimiter) {
    server_.on("PUT", "/dav/*", FakeResponse::empty(201));
    const std::string content = pattern_content(3u << 20);
    auto file = account_.written_file(root_, "limited.bin", content);
    auto task = upload_task(file, TaskStatus::Transfer);
    // The clock stands still: the limiter's window never closes, so its count
    // only grows (and, unlimited, no charge waits on the clock).
    ManualClock frozen;
    // Declared after the clock it installs, so it is destroyed first and the clock outlives its
    // use.
    ScopedClock installed(frozen);
    Throttler& limiter = http_client_pool().upload_throttler();
    // With a real limit in force, a charge could wait for a clock that does not move, so the test
    // stops here rather than hang.
    ASSERT_LE(limiter.fields().max_bytes_per_time_span, 0.0);
    // A charge of zero bytes under the frozen clock comes before the baseline is read, so whatever
    // a first charge does to the window does not disturb the difference taken later.
    block_on(throttler_consume(limiter, 0));
    // The limiter is shared by the whole process and may already hold a count, so only the growth
    // from this value is compared.
    const std::uint64_t before = limiter.fields().byte_count;
    ASSERT_TRUE(block_on(api_.upload(file, 0, true, *task)));
    // The charge of the last bytes may end just after the reply came.
    for (int i = 0; i < 500 && limiter.fields().byte_count < before + content.size(); ++i) {
        std::this_thread::sleep_for(10ms);
    }
    // Equality also rules out charging bytes twice, which the polling condition alone would let
    // through.
    EXPECT_EQ(limiter.fields().byte_count - before, content.size());
}

TEST_F(WebDavFake, ARedirectedUploadSendsTheWholeContentAgain) {
    // 307 requires the client to repeat the same method and body at the new address, so the upload
    // must be able to produce its content a second time.
    server_.on("PUT", "/dav/moved.bin", FakeResponse::redirect(307, server_.url("/dav/landed.bin")));
    server_.on("PUT", "/dav/landed.bin", FakeResponse::empty(201));
    // A transport that follows redirects (the pool's API client).
    RegisteredWebDav following{server_.url("/dav/"), "follower", "secret", storages::webdav::WebDavTimeouts{5s, 5s},
                               get_http_client(true, true)};
    // Two chunks: the second pass reads the entry from its start again.
    const std::string content = pattern_content(20u << 20);
    auto file = following.written_file(following.folder("/", ""), "moved.bin", content);
    auto task = upload_task(file, TaskStatus::Transfer);
    auto uploaded = block_on(following.api().upload(file, 0, true, *task));
    ASSERT_TRUE(uploaded) << uploaded.error().display();
    // A body stream that went on from where the first pass stopped would arrive short or empty
    // here; length and content are both checked against the full 20 MiB.
    const auto landed = server_.requests("PUT", "/dav/landed.bin");
    ASSERT_EQ(landed.size(), 1u);
    EXPECT_EQ(landed[0].header("Content-Length"), std::to_string(content.size()));
    EXPECT_TRUE(landed[0].body == content);
}

// With no content there is no chunk to send, but the file must still come into being on the server
// through one PUT with an explicit length of 0.
TEST_F(WebDavFake, EmptyFileIsOnePutWithoutBody) {
    server_.on("PUT", "/dav/*", FakeResponse::empty(201));
    auto file = account_.written_file(root_, "empty", "");
    auto task = upload_task(file, TaskStatus::Transfer);
    ASSERT_TRUE(block_on(api_.upload(file, 0, true, *task)));
    const auto puts = server_.requests("PUT", "/dav/empty");
    ASSERT_EQ(puts.size(), 1u);
    EXPECT_EQ(puts[0].header("Content-Length"), "0");
    EXPECT_TRUE(puts[0].body.empty());
}

TEST_F(WebDavFake, AFailedReadNeverCompletesThePut) {
    server_.on("PUT", "/dav/*", FakeResponse::empty(201));
    auto file = account_.written_file(root_, "broken.bin", pattern_content(1u << 20));
    // The flag makes reading the entry fail, which comes back from the upload as InvalidData. The
    // error is the reader's own and is not wrapped as a WebDAV error.
    file->set_shared_flag(FlagCell::Corrupted, true);
    auto task = upload_task(file, TaskStatus::Transfer);
    auto uploaded = block_on(api_.upload(file, 0, true, *task));
    ASSERT_FALSE(uploaded);
    EXPECT_EQ(uploaded.error().kind(), ErrorKind::InvalidData);
    // The server would have answered 201, so an empty log shows that no request with a cut-off
    // body was taken as complete.
    EXPECT_TRUE(server_.requests("PUT", "/dav/broken.bin").empty());
    EXPECT_EQ(file->get_id(), "/broken.bin");
}

TEST_F(WebDavFake, ARefusedPutKeepsTheLocalId) {
    // 507 is WebDAV's "Insufficient Storage". It must come through as a status the caller can
    // read, not as a transport failure.
    server_.on("PUT", "/dav/*", FakeResponse::empty(507));
    auto file = account_.written_file(root_, "full.bin", pattern_content(1000));
    auto task = upload_task(file, TaskStatus::Transfer);
    auto uploaded = block_on(api_.upload(file, 0, true, *task));
    ASSERT_FALSE(uploaded);
    EXPECT_EQ(storages::webdav::webdav_error_status(uploaded.error()), 507);
    EXPECT_EQ(file->get_id(), "/full.bin");
}

TEST_F(WebDavFake, APausedUploadWaitsAndResumesTheSameRequest) {
    server_.on("PUT", "/dav/*", FakeResponse::empty(201));
    auto file = account_.written_file(root_, "paused.bin", pattern_content(40u << 20));
    // The task starts out paused, so the upload meets the pause from its very beginning and not at
    // some chance point midway.
    auto task = upload_task(file, TaskStatus::Pause);
    // Runs on the main runtime so that this thread stays free to look at the task and change its
    // status. file and task must live until the join below.
    auto upload = spawn_task(main_runtime(), api_.upload(file, 0, true, *task));
    // The upload holds after its first chunk; nothing is recorded while paused.
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(upload.is_finished());
    EXPECT_EQ(task->get_transferred_size(), 0u);
    // Changing the status is all it takes to resume; upload is not called again.
    task->set_task_status(TaskStatus::Transfer);
    auto outcome = block_on(upload.join());
    // Two results are nested here: the outer one tells whether the task could be joined, the inner
    // one whether the upload succeeded.
    ASSERT_TRUE(outcome);
    ASSERT_TRUE(*outcome) << outcome->error().display();
    const auto puts = server_.requests("PUT", "/dav/paused.bin");
    // A single PUT with the full 40 MiB shows that the pause held the request open instead of
    // ending it and starting over.
    ASSERT_EQ(puts.size(), 1u);
    EXPECT_EQ(puts[0].body.size(), 40u << 20);
}

}  // namespace
}  // namespace cloudapi::testing
