// Uploads to a 115 open-platform account against the fake platform and the
// fake object store: rapid hits and sign checks, multipart uploads of 0,
// 16 MiB and 16 MiB + 1 bytes, a resume over two list pages, failing parts,
// token renewal near expiry, a failed completion, a changed file, an upload
// the store forgot and a new upload after a success; and the records and
// XML bodies involved.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "storages/alioss/multipart.hpp"
#include "storages/apilocalfile.hpp"
#include "storages/api115_common/record_reader.hpp"
#include "storages/api115_open/upload.hpp"
#include "api115_open/open115_fixture.hpp"
#include "vfs/entry/names.hpp"
#include "vfs/entry/write.hpp"
#include "vfs/local_tmp_file.hpp"
#include "support/fake_115open_drive.hpp"
#include "support/fake_oss.hpp"
#include "support/text_files.hpp"
#include "transfers/queue/transfer_task.hpp"

namespace cloudapi::testing {

using cloudapi::kit::ErrorKind;
using cloudapi::kit::VoidResult;
using cloudapi::kit::block_on;
using cloudapi::kit::fail;
using cloudapi::kit::kUnixEpochFileTime;
using cloudapi::storages::api115_open::parse_fast_token;
using cloudapi::storages::api115_open::parse_sign_check;
using cloudapi::storages::api115_open::read_oss_upload_result;
using cloudapi::storages::api115_open::read_rapid_upload_result;
using cloudapi::storages::api115_open::read_resume_upload_info;
using cloudapi::storages::api115_open::read_upload_token;
using cloudapi::storages::api115_open::serialize_fast_token;
using cloudapi::transfers::queue::TaskKind;
using cloudapi::transfers::queue::TaskStatus;
using cloudapi::transfers::queue::TransferTask;
using cloudapi::transfers::queue::UploadTask;
using cloudapi::vfs::FilledRanges;
using cloudapi::vfs::new_local_tmp_file;
using cloudapi::vfs::entry::Entry;
using cloudapi::vfs::entry::EntryAttr;
using cloudapi::vfs::entry::EntryPtr;
using cloudapi::vfs::entry::FileType;
using cloudapi::vfs::entry::new_uuid_text;
using cloudapi::vfs::entry::set_upload_info_string;
using cloudapi::vfs::fs::ProcessInfo;

namespace {

using storages::api115_open::FastToken;
using nlohmann::json;

constexpr std::uint64_t MiB = 1024 * 1024;

// Fills the buffer from a xorshift generator, so the same size and seed give the same bytes each
// time. A shorter content is a prefix of a longer one made with the same seed.
std::string content_of(std::size_t size, std::uint64_t seed = 7) {
    std::string content(size, '\0');
    // The added 1 keeps the state non-zero for seed 0, which MultipartSizes passes along with size
    // 0. A xorshift state of zero would stay zero and yield only zero bytes.
    std::uint64_t x = seed * 0x9E3779B97F4A7C15ULL + 1;
    for (auto& c : content) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        c = static_cast<char>(x);
    }
    return content;
}

TEST(Cloud115OpenUploadRecords, ReadersAndBodies) {
    using storages::api115_common::read_reply_text;
    using namespace cloudapi::storages::api115_open;
    EXPECT_TRUE(read_reply_text(R"({"status":1})", read_rapid_upload_result));
    // The status has to be a JSON number; the same kind of value as a string is refused.
    EXPECT_FALSE(read_reply_text(R"({"status":"2"})", read_rapid_upload_result));
    // Key names are matched with their case: accessKeyId does not stand in for AccessKeyId, so a
    // required field is absent here.
    EXPECT_FALSE(read_reply_text(R"({"endpoint":"e","AccessKeySecret":"s","SecurityToken":"t","accessKeyId":"i"})",
                                 read_upload_token));
    // A missing Expiration is accepted and read as the Unix epoch, while an explicit null further
    // down is refused.
    auto epoch = read_reply_text(R"({"endpoint":"e","AccessKeySecret":"s","SecurityToken":"t","AccessKeyId":"i"})",
                                 read_upload_token);
    ASSERT_TRUE(epoch);
    EXPECT_EQ(epoch->expiration, kUnixEpochFileTime);
    EXPECT_FALSE(read_reply_text(
        R"({"endpoint":"e","AccessKeySecret":"s","SecurityToken":"t","AccessKeyId":"i","Expiration":null})",
        read_upload_token));
    // The callback has to be an object holding callback and callback_var, as the fixture's resume
    // reply has it; a plain string fails the read.
    EXPECT_FALSE(read_reply_text(
        R"({"pick_code":"p","target":"t","version":"v","bucket":"b","object":"o","callback":"c"})",
        read_resume_upload_info));
    // This body differs from the accepted one below only in file_id, which is a number here and
    // has to be a string.
    EXPECT_FALSE(read_reply_text(
        R"({"code":0,"state":true,"message":"","data":{"file_id":123,"file_name":"n","sha1":"s","pick_code":"p"}})",
        read_oss_upload_result));
    EXPECT_TRUE(read_reply_text(
        R"({"code":0,"state":true,"message":"","data":{"file_id":"123","file_name":"n","sha1":"s","pick_code":"p"}})",
        read_oss_upload_result));

    // This is the resume state kept on an entry. The size is stored as text, and an absent upload
    // id is written as null rather than left out.
    FastToken token{"10", "U_1_0", "abc", "", std::nullopt};
    EXPECT_EQ(serialize_fast_token(token).value(),
              R"({"file_size":"10","target":"U_1_0","fileid":"abc","pick_code":"","upload_id":null})");
    token.upload_id = "u";
    EXPECT_EQ(parse_fast_token(serialize_fast_token(token).value()).value(), token);

    // A row without a range expects a failure, whose full display text is then compared.
    struct Case {
        std::string text;
        std::optional<storages::api115_open::ByteRange> range;
        std::string failure;
    };
    // Both ends of a sign check are inclusive, so the length is end - start + 1: "0-131071" gives
    // 131072 bytes and "5-5" gives one. Text that does not split into exactly two pieces is a
    // fatal error, while two pieces that do not form a valid range, as in "9-5", are invalid data.
    for (const auto& c : std::vector<Case>{{"0-131071", storages::api115_open::ByteRange{0, 131072}, ""},
                                           {"+10-19", storages::api115_open::ByteRange{10, 10}, ""},
                                           {"5-5", storages::api115_open::ByteRange{5, 1}, ""},
                                           {"5", std::nullopt, "rapid upload error Fatal error invalid sign_check 5"},
                                           {"1-2-3", std::nullopt, "rapid upload error Fatal error invalid sign_check 1-2-3"},
                                           {"x-5", std::nullopt, "InvalidData invalid sign_check x-5"},
                                           {"5-", std::nullopt, "InvalidData invalid sign_check 5-"},
                                           {"9-5", std::nullopt, "InvalidData invalid sign_check 9-5"}}) {
        auto range = parse_sign_check(c.text);
        // This has to stop the test on a mismatch, because the branch below dereferences the
        // expected range whenever parsing succeeded.
        ASSERT_EQ(range.has_value(), c.range.has_value()) << c.text;
        if (range) {
            EXPECT_EQ(range->offset, c.range->offset);
            EXPECT_EQ(range->length, c.range->length);
        } else {
            EXPECT_EQ(range.error().display(), c.failure);
        }
    }

    // A hostile ETag stays well-formed; real ones stay byte for byte.
    const std::string body = storages::alioss::build_complete_multipart_upload_xml({{1, "\"A&<B>\""}, {2, "\"C\""}});
    // Only &, < and > are turned into entities. The quotes around an ETag belong to its value and
    // stay as they are, which is valid in XML element text.
    EXPECT_EQ(body, "<?xml version=\"1.0\" encoding=\"utf-8\"?><CompleteMultipartUpload><Part><PartNumber>1"
                    "</PartNumber><ETag>\"A&amp;&lt;B&gt;\"</ETag></Part><Part><PartNumber>2</PartNumber><ETag>\"C\""
                    "</ETag></Part></CompleteMultipartUpload>");
    const std::string path = std::string(std::getenv("TAVRIN_HOME")) + "/complete.xml";
    write_file(path, body);
    // The shell also returns a non-zero status when xmllint cannot be found, so the tool has to be
    // on the PATH for this test to pass.
    EXPECT_EQ(std::system(("xmllint --noout '" + path + "' 2>/dev/null").c_str()), 0);
}

// Sets up an account, a root folder and default replies that lead to a normal multipart upload.
// Tests call init_replies or serve_token again to replace a default, then run upload() on an entry
// from written() and look at the requests both fakes recorded.
class Open115Upload : public Open115Test {
protected:
    void SetUp() override {
        Open115Test::SetUp();
        account = make_api();
        root = std::make_shared<Entry>(Entry::make(EntryAttr::make("0", "", FileType::Directory), *account));
        root->set_parent(Entry::new_root());
        // Status 1 is the miss case: the content is not known to the platform, so an upload goes
        // on to the object store.
        init_replies({{{"status", 1}, {"pick_code", "pc-up"}}});
        // The object name given here is the key under which the tests later find the content in
        // oss.objects(), and the two callback texts come back encoded in the completion's headers.
        platform.api().on("POST", "/open/upload/resume", [](const FakeRequest&) {
            return FakeResponse::json(200, Fake115OpenPlatform::envelope(
                                               {{"pick_code", "pc-up"}, {"target", "U_1_0"}, {"version", "1"},
                                                {"bucket", "bkt"}, {"object", "obj"},
                                                {"callback", {{"callback", "cb-json"}, {"callback_var", "cv-json"}}}}));
        });
        serve_token(3600);
    }

    // Serves the replies in order and then repeats the last one: two replies give indexes 0, 1, 1,
    // 1. The list must not be empty, since size() - 1 would wrap around and the first request
    // would read past the end.
    void init_replies(std::vector<json> replies) {
        // The counter sits behind a shared pointer because the handler's own captures are const,
        // and copies of the handler must go on counting together.
        auto index = std::make_shared<std::size_t>(0);
        platform.api().on("POST", "/open/upload/init", [replies = std::move(replies), index](const FakeRequest&) {
            return FakeResponse::json(200, Fake115OpenPlatform::envelope(replies[std::min((*index)++, replies.size() - 1)]));
        });
    }

    // The expiry is worked out on each request, so a renewed token again lasts valid_for seconds
    // from its own fetch. The secret is the one the fake store uses, which lets MultipartSizes
    // expect no bad signatures.
    void serve_token(std::int64_t valid_for) {
        platform.api().on("GET", "/open/upload/get_token", [this, valid_for](const FakeRequest&) {
            return FakeResponse::json(200, Fake115OpenPlatform::envelope(
                                               {{"endpoint", oss.endpoint()}, {"AccessKeySecret", FakeOss::kSecret},
                                                {"SecurityToken", "st"}, {"Expiration", expiring_in(valid_for)},
                                                {"AccessKeyId", "oss-key"}}));
        });
    }

    // Builds an entry as it stands after a local write and before its upload. Its provisional id
    // is "0/" plus the name, which the failing rapid uploads below expect to find unchanged. A
    // fresh UUID as the local file name keeps contents written in one test apart.
    EntryPtr written(const std::string& content, const std::string& name = "file.bin") {
        const auto path = std::filesystem::path(std::getenv("TAVRIN_HOME")) / "written" / new_uuid_text();
        write_file(path, content);
        auto local = block_on(storages::get_local_fs_api()->load_tmp_local_file(path.string()));
        EXPECT_TRUE(local);
        FilledRanges filled;
        // The range end is inclusive, so 1000 bytes are recorded as 0 to 999. An empty file gets
        // no range, because size() - 1 would wrap around.
        if (!content.empty()) filled.emplace_back(0, content.size() - 1);
        auto entry = std::make_shared<Entry>(
            Entry::make(EntryAttr::make("0/" + name, name, FileType::RegularFile), *account));
        entry->set_local_entry(new_local_tmp_file(*local, std::move(filled), std::nullopt));
        // The size can be taken only once the local file is attached; upload() copies it into the
        // task record.
        entry->refresh_size_from_local_file();
        // The parent is needed for the upload: rapid_upload refuses an entry without one, as the
        // orphan case shows.
        entry->set_parent(*root);
        return entry;
    }

    // Runs one whole upload with a new task. What a later run resumes from is therefore held by
    // the entry, so calling this twice on one entry stands for a retry.
    VoidResult upload(const EntryPtr& entry) {
        UploadTask record;
        record.name = entry->get_name();
        record.size = entry->get_size();
        auto task = std::make_shared<TransferTask>(ProcessInfo{}, TaskKind::Upload, std::move(record), entry,
                                                   TaskStatus::Transfer, 0);
        auto driven = drive(account->upload(entry, 0, true, *task));
        // Read before the outcome is checked, so the count is also current after a failed upload.
        last_transferred = task->get_transferred_size();
        // An empty outcome means the driven task gave no result at all; it is reported as a
        // failure to keep it apart from the upload's own error in the line below.
        if (!driven.outcome) return fail(ErrorKind::GeneralFailure, "upload task failed");
        return *driven.outcome;
    }

    std::size_t count(const std::string& method, const std::string& path) {
        return platform.api().requests(method, path).size();
    }
    // Counts the PUT requests that reached the store since its log was last cleared, including
    // those it answered with a failure.
    std::size_t part_puts() {
        std::size_t n = 0;
        for (const auto& request : oss.server().requests()) n += request.method == "PUT";
        return n;
    }

    FakeOss oss;
    std::shared_ptr<storages::api115_open::Cloud115OpenAPI> account;
    EntryPtr root;
    // Bytes counted by the task of the latest upload() call, kept here because the task itself
    // does not outlive that call.
    std::uint64_t last_transferred = 0;
};

TEST_F(Open115Upload, RapidHitSendsNoBytes) {
    // The first reply demands proof of a byte range and the second, to the signed request, reports
    // the file as already stored.
    init_replies({{{"status", 7}, {"sign_key", "sk"}, {"sign_check", "2-5"}},
                  {{"status", 2}, {"pick_code", "pc-hit"}, {"file_id", "777"}}});
    const std::string content = content_of(1000);
    auto entry = written(content);
    ASSERT_TRUE(upload(entry));
    EXPECT_EQ(entry->get_id(), "777");
    EXPECT_EQ(entry->get_custom_data(), "pc-hit");
    EXPECT_EQ(entry->get_original_name(), "file.bin");
    // A rapid hit must not touch the object store in any way, not even to open a multipart upload.
    EXPECT_TRUE(oss.server().requests().empty());
    const auto inits = platform.api().requests("POST", "/open/upload/init");
    ASSERT_EQ(inits.size(), 2u);
    // Both hashes are the upper-case SHA-1 of the whole content here, as the file has only 1000
    // bytes.
    EXPECT_EQ(inits[0].form(), (FakeFields{{"file_name", "file.bin"}, {"file_size", "1000"}, {"target", "U_1_0"},
                                           {"fileid", sha1_upper(content)}, {"preid", sha1_upper(content)}}));
    EXPECT_EQ(inits[1].form_value("sign_key"), "sk");
    // The range "2-5" includes both ends, so the signed part starts at offset 2 and has 5 - 2 + 1
    // = 4 bytes.
    EXPECT_EQ(inits[1].form_value("sign_val"), sha1_upper(content.substr(2, 4)));
}

// Calls rapid_upload directly instead of going through upload(), so each reply is judged by that
// step's own result and no multipart upload follows.
TEST_F(Open115Upload, RapidUploadReplies) {
    // A nlohmann json object keeps its keys sorted, so 55 is sent ahead of 88 although it is
    // written second. The lookup by pick code is expected to settle on 55.
    platform.api().on("POST", "/open/ufile/downurl",
                      FakeResponse::json(200, {{"state", true},
                                               {"data", {{"88", {{"url", {{"url", "https://cdn/b"}}}}},
                                                         {"55", {{"url", {{"url", "https://cdn/a"}}}}}}}}));
    // The id is what the entry must hold afterwards: "0/file.bin" is the provisional one from
    // written(), which a failure leaves in place.
    struct Case {
        std::string name;
        std::vector<json> replies;
        std::string failure;  // empty: success
        std::string id;
        std::size_t inits;
    };
    // Eleven requests are expected: the first one and ten that answer a sign check. The status 7
    // that comes after those is then reported as a server error instead of being answered again.
    std::vector<json> endless_checks(12, json{{"status", 7}, {"sign_key", "k"}, {"sign_check", "0-0"}});
    const std::vector<Case> cases = {
        {"status 0", {{{"status", 0}}}, "rapid upload error Server error 115 rapid upload error from server statuscode: 0",
         "0/file.bin", 1},
        {"status 3", {{{"status", 3}}}, "rapid upload error Server error 115 rapid upload error from server statuscode: 3",
         "0/file.bin", 1},
        {"sign check without key", {{{"status", 7}, {"sign_check", "0-1"}}},
         "rapid upload error Can't rapid upload rapid upload failed, no sign key or check", "0/file.bin", 1},
        {"created without pick code", {{{"status", 2}}}, "GeneralFailure No pick code in rapid upload result",
         "0/file.bin", 1},
        {"created without id: looked up by pick code", {{{"status", 2}, {"pick_code", "pc"}}}, "", "55", 1},
        {"sign checks without end", endless_checks,
         "rapid upload error Server error 115 rapid upload error from server statuscode: 7", "0/file.bin", 11},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one platform, so its log is emptied to let the request count cover a
        // single case.
        platform.api().clear_requests();
        init_replies(c.replies);
        auto entry = written(content_of(64));
        UploadTask record;
        record.name = entry->get_name();
        record.size = entry->get_size();
        auto task = std::make_shared<TransferTask>(ProcessInfo{}, TaskKind::Upload, std::move(record), entry,
                                                   TaskStatus::Transfer, 0);
        auto done = drive(account->rapid_upload(entry, true, *task));
        // The outer value says that the task finished, the inner one whether the rapid upload
        // succeeded; the inner one may be read only after this check.
        ASSERT_TRUE(done.outcome);
        if (c.failure.empty()) {
            EXPECT_TRUE(*done.outcome) << done.outcome->error().display();
        } else {
            ASSERT_FALSE(*done.outcome);
            EXPECT_EQ(done.outcome->error().display(), c.failure);
        }
        EXPECT_EQ(entry->get_id(), c.id);
        EXPECT_EQ(count("POST", "/open/upload/init"), c.inits);
        // Neither a success nor a failure at this stage leaves resume state on the entry.
        EXPECT_EQ(entry->get_upload_info_string().value_or(""), "");
    }

    // This entry never gets a parent, so there is no folder to upload into and the call must fail
    // with NotFound.
    auto orphan = std::make_shared<Entry>(Entry::make(EntryAttr::make("x", "x", FileType::RegularFile), *account));
    UploadTask record;
    auto task = std::make_shared<TransferTask>(ProcessInfo{}, TaskKind::Upload, std::move(record), orphan,
                                               TaskStatus::Transfer, 0);
    auto refused = drive(account->rapid_upload(orphan, true, *task));
    EXPECT_TRUE(refused.outcome->error().display().starts_with("NotFound 115 rapid upload ")) << refused.outcome->error().display();
}

// Takes sizes on both sides of the 16 MiB part limit, and the empty file, through the full path
// from the rapid miss to the completion.
TEST_F(Open115Upload, MultipartSizes) {
    for (std::uint64_t size : {std::uint64_t{0}, 16 * MiB, 16 * MiB + 1}) {
        SCOPED_TRACE(size);
        oss.server().clear_requests();
        const std::string content = content_of(size, size);
        auto entry = written(content);
        ASSERT_TRUE(upload(entry));
        EXPECT_EQ(oss.objects()["obj"], content);
        // This rounds up: 0 bytes give 0 parts, 16 MiB gives 1 and 16 MiB + 1 gives 2. The empty
        // file is still completed and stored, just without a part.
        EXPECT_EQ(part_puts(), (size + 16 * MiB - 1) / (16 * MiB));
        EXPECT_EQ(oss.bad_signatures(), 0);
        // The entry takes over the id, name and pick code of the finished upload: stored.bin
        // replaces file.bin, and pc-new replaces the pc-up of the init reply.
        EXPECT_EQ(entry->get_id(), "new-obj");
        EXPECT_EQ(entry->get_original_name(), "stored.bin");
        EXPECT_EQ(entry->get_custom_data(), "pc-new");
        EXPECT_EQ(entry->get_upload_info_string().value_or(""), "");
        // The task keeps counts below its size; the queue records the end.
        EXPECT_EQ(last_transferred, size > 16 * MiB ? 16 * MiB : 0);
        // The completion has to be the last request to the store. Its two headers carry the Base64
        // form of cb-json and cv-json from the resume reply.
        const auto complete = oss.server().requests().back();
        EXPECT_EQ(complete.header("x-oss-callback"), "Y2ItanNvbg==");
        EXPECT_EQ(complete.header("x-oss-callback-var"), "Y3YtanNvbg==");
    }
}

TEST_F(Open115Upload, ResumeOverTwoListPages) {
    // Makes four parts, the last of a single byte, so that three full parts can be held when the
    // fourth fails.
    const std::string content = content_of(3 * 16 * MiB + 1);
    auto entry = written(content);
    oss.fail_from_part(4);
    auto first = upload(entry);
    ASSERT_FALSE(first);
    // The log counts parts from 0 while the store counts from 1, so part 3 here is the store's
    // part 4.
    EXPECT_NE(logged_text().find("115 upload part 3 error: "), std::string::npos);
    auto saved = storages::api115_open::parse_fast_token(entry->get_upload_info_string().value_or(""));
    ASSERT_TRUE(saved);
    ASSERT_TRUE(saved->upload_id);
    EXPECT_EQ(oss.parts(*saved->upload_id).size(), 3u);

    // Zero turns the failing off again, so the second run can finish.
    oss.fail_from_part(0);
    oss.server().clear_requests();
    // The platform's log is not cleared, unlike the store's, so the count so far serves as the
    // baseline.
    const auto inits = count("POST", "/open/upload/init");
    ASSERT_TRUE(upload(entry));
    EXPECT_EQ(count("POST", "/open/upload/init"), inits);  // no rapid upload on a resume
    EXPECT_EQ(part_puts(), 1u);
    std::size_t lists = 0;
    for (const auto& request : oss.server().requests()) lists += request.method == "GET";
    // The three held parts are listed over two pages. Had the upload stopped after the first page,
    // it would have sent a part again and the PUT count above would exceed one.
    EXPECT_EQ(lists, 2u);
    EXPECT_EQ(oss.objects()["obj"], content);
    // The three parts held were credited before the last one went.
    EXPECT_EQ(last_transferred, 3 * 16 * MiB);
}

TEST_F(Open115Upload, AnUploadTheStoreNoLongerKnowsStartsAfreshAtOnce) {
    // The kept upload id failed every run until the queue gave the task up.
    const std::string content = content_of(16 * MiB + 5);
    auto entry = written(content);
    oss.fail_from_part(2);
    ASSERT_FALSE(upload(entry));
    auto saved = storages::api115_open::parse_fast_token(entry->get_upload_info_string().value_or(""));
    ASSERT_TRUE(saved && saved->upload_id);
    const std::string dead = *saved->upload_id;
    oss.fail_from_part(0);
    // The store drops its open uploads while the entry still holds the id of one, so the next run
    // starts from an id that is no longer valid.
    oss.expire_uploads();
    oss.server().clear_requests();

    auto done = upload(entry);
    // The same call has to recover by itself; the caller sees a success and not a failure to
    // retry.
    ASSERT_TRUE(done) << done.error().display();
    EXPECT_EQ(oss.objects()["obj"], content);
    // Both parts are sent, since the one stored under the lost upload cannot be reused.
    EXPECT_EQ(part_puts(), 2u);
    for (const auto& request : oss.server().requests()) {
        if (request.method == "PUT") {
            EXPECT_NE(request.query_value("uploadId"), std::optional<std::string>(dead));
        }
    }
    EXPECT_NE(logged_text().find("the object store no longer knows its upload, starting a new one"),
              std::string::npos);
}

TEST_F(Open115Upload, PartFailingTwiceStillGoesThrough) {
    const std::string content = content_of(5000);
    auto entry = written(content);
    // The content fits one part, so two refused attempts and a good one make the three PUTs
    // expected below, all within one upload() call.
    oss.fail_part_uploads(2);
    ASSERT_TRUE(upload(entry));
    EXPECT_EQ(part_puts(), 3u);
    EXPECT_EQ(oss.objects()["obj"], content);
}

// The limit lies between 9 and 11 seconds of remaining life. Both tokens fall far short of the 30
// minutes that get_upload_token asks for before reusing one, so the single fetch at 11 seconds
// shows that a running upload keeps the token it holds.
TEST_F(Open115Upload, TokenRenewedOnlyNearItsEnd) {
    for (std::int64_t valid_for : {9, 11}) {
        SCOPED_TRACE(valid_for);
        // A new account starts without a token, so the one from the round before cannot affect the
        // count.
        account = make_api();
        platform.api().clear_requests();
        serve_token(valid_for);
        ASSERT_TRUE(upload(written(content_of(100))));
        EXPECT_EQ(count("GET", "/open/upload/get_token"), valid_for == 9 ? 2u : 1u);
    }
}

TEST_F(Open115Upload, FailedCompletionStartsAgain) {
    auto entry = written(content_of(300));
    oss.fail_completion(true);
    auto failed = upload(entry);
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().display().starts_with("GeneralFailure error 500 status")) << failed.error().display();
    // A failed completion clears the resume state, whereas a failed part keeps it. That is why the
    // next run begins with a new init request.
    EXPECT_EQ(entry->get_upload_info_string().value_or(""), "");
    oss.fail_completion(false);
    const auto inits = count("POST", "/open/upload/init");
    ASSERT_TRUE(upload(entry));
    EXPECT_EQ(count("POST", "/open/upload/init"), inits + 1);
}

TEST_F(Open115Upload, ChangedFileAndNewUploadAfterSuccess) {
    auto entry = written(content_of(300));
    // Size and target match the file and only the 40-character hash differs, so it is the hash
    // that must make the upload discard this state.
    FastToken stale{"300", "U_1_0", std::string(40, 'A'), "pc", "upload-old"};
    set_upload_info_string(*entry, storages::api115_open::serialize_fast_token(stale).value(), false);
    ASSERT_TRUE(upload(entry));
    EXPECT_EQ(count("POST", "/open/upload/init"), 1u);  // the stale state was dropped
    ASSERT_TRUE(upload(entry));
    EXPECT_EQ(count("POST", "/open/upload/init"), 2u);  // a success leaves no state behind
}

}  // namespace
}  // namespace cloudapi::testing
