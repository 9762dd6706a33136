// Uploads to an Aliyun Drive account: the part plan and codecs, creation
// from the content hash (rapid hits, the pre-hash rule, the proof), part
// uploads with resumes, expired addresses, refused parts and the hash
// refusal, against the fake platform.
#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "aliyun_test_support.hpp"
#include "storages/aliyundrive_open/upload_records.hpp"
#include "vfs/entry/write.hpp"
#include "support/queued_upload.hpp"
#include "transfers/queue/transfer_queue.hpp"

namespace cloudapi::testing {

using cloudapi::kit::CoreError;
using cloudapi::kit::ErrorKind;
using cloudapi::kit::RapidUploadFailure;
using cloudapi::kit::VoidResult;
using cloudapi::kit::dump_compact_json;
using cloudapi::storages::aliyundrive_open::CreateFileBody;
using cloudapi::storages::aliyundrive_open::CreateFileResult;
using cloudapi::storages::aliyundrive_open::FilePartInfo;
using cloudapi::storages::aliyundrive_open::FileUploadToken;
using cloudapi::storages::aliyundrive_open::ListUploadedPartsResult;
using cloudapi::storages::aliyundrive_open::PartPlan;
using cloudapi::storages::aliyundrive_open::UploadedPart;
using cloudapi::storages::aliyundrive_open::create_file_json;
using cloudapi::storages::aliyundrive_open::decode_upload_token;
using cloudapi::storages::aliyundrive_open::encode_upload_token;
using cloudapi::storages::aliyundrive_open::list_uploaded_parts_json;
using cloudapi::storages::aliyundrive_open::parse_part_upload_error;
using cloudapi::storages::aliyundrive_open::parse_reply;
using cloudapi::storages::aliyundrive_open::plan_upload_parts;
using cloudapi::transfers::queue::TaskStatus;
using cloudapi::transfers::queue::transfer_queue;
using cloudapi::vfs::entry::Entry;
using cloudapi::vfs::entry::EntryAttr;
using cloudapi::vfs::entry::EntryPtr;
using cloudapi::vfs::entry::FileType;
using cloudapi::vfs::entry::HashKind;
using cloudapi::vfs::entry::TextCell;
using cloudapi::vfs::entry::set_upload_info_string;

namespace {

using namespace cloudapi::storages::aliyundrive_open;
using storages::aliyundrive_open::AliyunDriveOpenAPI;
using nlohmann::json;

// The 64-bit type carries over to the products below: 3000 * 16 * MiB is 50331648000, which does
// not fit into 32 bits.
constexpr std::uint64_t MiB = 1024 * 1024;

// Parts are 16 MiB until that would take more than 3000 of them; from there the part size grows to
// the file size divided by 3000, rounded up. One byte over 3000 * 16 MiB gives parts of 16 MiB + 1
// and still 3000 parts, the last one shorter.
TEST(AliyunUploadRecords, PartPlan) {
    struct Case {
        std::uint64_t size;
        std::uint64_t part_size;
        std::size_t parts;
    };
    for (const auto& c : std::vector<Case>{{0, 16 * MiB, 0},
                                           {1, 16 * MiB, 1},
                                           {16 * MiB, 16 * MiB, 1},
                                           {16 * MiB + 1, 16 * MiB, 2},
                                           {3000 * 16 * MiB, 16 * MiB, 3000},
                                           {3000 * 16 * MiB + 1, 16 * MiB + 1, 3000}}) {
        const auto plan = plan_upload_parts(c.size);
        EXPECT_EQ(plan.part_size, c.part_size) << c.size;
        ASSERT_EQ(plan.parts.size(), c.parts) << c.size;
        // An empty file has no parts, and back() must not be called on an empty list.
        if (c.parts) {
            // Part numbers start at 1, so the last number equals the count.
            EXPECT_EQ(plan.parts.back().part_number, c.parts);
        }
    }
}

TEST(AliyunUploadRecords, Codecs) {
    CreateFileBody body;
    body.drive_id = "d1";
    body.name = "a";
    body.parent_file_id = "root";
    // Fields that are not set are written as null, and the order of the fields is fixed because
    // the text is compared as a whole.
    EXPECT_EQ(dump_compact_json(create_file_json(body)).value(),
              R"({"check_name_mode":"ignore","pre_hash":null,"content_hash":null,"content_hash_name":null,)"
              R"("drive_id":"d1","name":"a","parent_file_id":"root","part_info_list":null,"proof_code":null,)"
              R"("proof_version":null,"size":0,"type":"file"})");

    FileUploadToken token{"u", "f", std::nullopt, {FilePartInfo{1, {}, {}, {}}}};
    // The saved state treats absence in two ways: a missing part_size is written as null, while an
    // address missing from a part is left out.
    EXPECT_EQ(encode_upload_token(token).value(),
              R"({"upload_id":"u","file_id":"f","part_size":null,"part_info_list":[{"part_number":1}]})");
    token.part_size = 16 * MiB;
    token.part_info_list = {FilePartInfo{2, "http://h/p?x=1", {}, {}}};
    const auto text = encode_upload_token(token).value();
    EXPECT_EQ(text, R"({"upload_id":"u","file_id":"f","part_size":16777216,)"
                    R"("part_info_list":[{"part_number":2,"upload_url":"http://h/p?x=1"}]})");
    EXPECT_EQ(decode_upload_token(text).value(), token);

    struct Case {
        std::string text;
        bool reads;
    };
    // A saved state may have its fields in another order, a null address, or the form of a plain
    // array in field order. A missing part list, a repeated key or text after the closing brace
    // makes it unreadable.
    for (const auto& c : std::vector<Case>{
             {R"({"file_id":"f","upload_id":"u","part_info_list":[{"part_number":1,"upload_url":null}]})", true},
             {R"(["u","f",null,[]])", true},
             {R"({"upload_id":"u","file_id":"f"})", false},
             {R"({"upload_id":"u","upload_id":"v","file_id":"f","part_info_list":[]})", false},
             {R"({"upload_id":"u","file_id":"f","part_info_list":[]} x)", false}}) {
        auto decoded = decode_upload_token(c.text);
        EXPECT_EQ(decoded.has_value(), c.reads) << c.text;
        if (!decoded) {
            // The error carries the whole input, so a saved state that cannot be read can be
            // identified from the message.
            EXPECT_EQ(decoded.error().message(), c.text);
        }
    }

    // The absent last argument is left out of the request, not sent as null.
    EXPECT_EQ(dump_compact_json(list_uploaded_parts_json("d1", token, std::nullopt)).value(),
              R"({"drive_id":"d1","file_id":"f","upload_id":"u"})");
    // A null list reads as empty, but the key itself has to be there: the same reply without it is
    // refused below.
    auto listed = parse_reply<ListUploadedPartsResult>(R"({"file_id":"f","upload_id":"u","uploaded_parts":null})");
    ASSERT_TRUE(listed);
    EXPECT_TRUE(listed->uploaded_parts.empty());
    EXPECT_FALSE(parse_reply<ListUploadedPartsResult>(R"({"file_id":"f","upload_id":"u"})"));
    // The size of a stored part is optional, so code that uses the listing has to cope with parts
    // of unknown size.
    auto part = parse_reply<UploadedPart>(R"({"part_number":3})");
    ASSERT_TRUE(part);
    EXPECT_FALSE(part->part_size);
    // A creation reply may lack upload_id but not rapid_upload; the missing upload id is given its
    // meaning later, by the upload.
    EXPECT_TRUE(parse_reply<CreateFileResult>(R"({"drive_id":"d","parent_file_id":"p","file_id":"f","rapid_upload":false})"));
    EXPECT_FALSE(parse_reply<CreateFileResult>(R"({"drive_id":"d","parent_file_id":"p","file_id":"f"})"));

    // Both the code and the message have to be found. Otherwise there is no parsed error, and a
    // body that is not XML at all gives the same answer.
    auto refused = parse_part_upload_error("<Error><Code>PartAlreadyExist</Code><Message>m</Message></Error>");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->code, "PartAlreadyExist");
    EXPECT_FALSE(parse_part_upload_error("<Error><Code>PartAlreadyExist</Code></Error>"));
    EXPECT_FALSE(parse_part_upload_error("not xml"));
}

TEST(AliyunUploadRecords, ProofOffset) {
    // MD5("at-0") begins 1d30be6cb71b9d37 (Python's hashlib): that number,
    // big-endian, modulo the size.
    struct Case {
        std::uint64_t size;
        std::uint64_t offset;
    };
    // Size 0 is answered with 0, as there is no remainder by zero, and size 1 leaves no offset but
    // 0. The last size lies above 2^40 and its offset, 466922769149, does not fit into 32 bits, so
    // a narrowed remainder would show.
    for (const auto& c : std::vector<Case>{{0, 0}, {1, 0}, {5, 2}, {1000, 287}, {(1ULL << 40) + 3, 466922769149ULL}}) {
        EXPECT_EQ(storages::aliyundrive_open::aliyundrive_proof_offset("at-0", c.size), c.offset) << c.size;
    }
}

class AliyunUpload : public AliyunTest {
protected:
    void SetUp() override {
        storage_ = signed_in();
        root_ = folder(*storage_, storage_->root_id(), "");
        // Gives the account's folder a parent of its own, so files written below it have a
        // complete chain of parents.
        root_->set_parent(Entry::new_root());
    }

    // Makes a new task for each attempt, so what one attempt leaves for the next is carried by the
    // entry or by the platform. plain is false when the bytes are encrypted on the way.
    VoidResult upload(const EntryPtr& entry, bool plain = true) {
        auto task = upload_task(entry);
        return run(storage_->upload(entry, 0, plain, *task));
    }

    std::string stored_content(const EntryPtr& entry) {
        const auto id = entry->get_id();
        // The fake knows files by the part after the drive: d1_f1 is looked up as f1. An id
        // without an underscore is used whole, since npos + 1 wraps around to 0.
        auto item = fake_.item(id.substr(id.find('_') + 1));
        return item ? item->content : "<missing>";
    }

    // Matches by prefix, so "/upload/" counts the parts of all uploads. "/upload/up-1/1" would
    // also match part 10, which the files here, with three parts at most, do not reach.
    std::size_t count(const std::string& method, const std::string& path_prefix) {
        std::size_t n = 0;
        for (const auto& r : fake_.server().requests()) n += r.method == method && r.path.starts_with(path_prefix);
        return n;
    }

    std::shared_ptr<AliyunDriveOpenAPI> storage_;
    EntryPtr root_;
};

TEST_F(AliyunUpload, RapidHitSendsNoBytes) {
    const std::string content = pattern_content(5000);
    fake_.add_known_content(content);
    auto file = written_file(*storage_, root_, "known.bin", content);
    ASSERT_TRUE(upload(file));
    EXPECT_EQ(count("PUT", "/upload/"), 0u);
    // The fake checked one proof against the content and found it right; without that it would ask
    // for the bytes.
    EXPECT_EQ(fake_.proofs_checked(), std::vector<bool>{true});
    EXPECT_EQ(stored_content(file), content);
    EXPECT_TRUE(file->get_id().starts_with("d1_f"));
    // A finished upload leaves no saved state, or a later attempt would try to resume it.
    EXPECT_FALSE(file->get_upload_info_string());
    auto body = fake_.bodies("/adrive/v1.0/openFile/create").at(0);
    // A small file skips the pre-hash step and sends its full content hash with the first
    // creation.
    EXPECT_TRUE(body["pre_hash"].is_null());
    EXPECT_EQ(body["content_hash_name"], "sha1");
    EXPECT_EQ(body["proof_version"], "v1");

    // Five bytes: the proof reads only to the end (offset 2, three bytes).
    fake_.add_known_content("abcde");
    auto tiny = written_file(*storage_, root_, "tiny", "abcde");
    ASSERT_TRUE(upload(tiny));
    // The offset for at-0 and size 5 is 2, as in the ProofOffset table, so "cde" is what remains
    // to be read.
    EXPECT_EQ(fake_.bodies("/adrive/v1.0/openFile/create").back()["proof_code"], "Y2Rl");
    EXPECT_EQ(fake_.proofs_checked(), (std::vector<bool>{true, true}));
}

// A larger file is asked about in two steps. The first creation carries just the pre-hash, and the
// whole file is hashed for a second creation once the platform reports a match.
TEST_F(AliyunUpload, PreHashMatchedThenHit) {
    const std::string content = pattern_content(16 * MiB + 1);
    fake_.add_known_content(content);
    auto file = written_file(*storage_, root_, "big.bin", content);
    ASSERT_TRUE(upload(file));
    auto bodies = fake_.bodies("/adrive/v1.0/openFile/create");
    ASSERT_EQ(bodies.size(), 2u);
    EXPECT_TRUE(bodies[0]["pre_hash"].is_string());
    EXPECT_TRUE(bodies[0]["content_hash"].is_null());
    EXPECT_TRUE(bodies[1]["pre_hash"].is_null());
    EXPECT_TRUE(bodies[1]["content_hash"].is_string());
    EXPECT_EQ(count("PUT", "/upload/"), 0u);
}

TEST_F(AliyunUpload, MissSendsThreePartsOfAFortyMiBFile) {
    const std::string content = pattern_content(40 * MiB);
    auto file = written_file(*storage_, root_, "forty.bin", content);
    ASSERT_TRUE(upload(file)) << upload(file).error().display();
    auto puts = fake_.server().requests("PUT", "/upload/up-1/3");
    ASSERT_EQ(puts.size(), 1u);
    // Forty MiB split into 16, 16 and 8. Part 3 starts at 2 * 16 MiB = 33554432 and ends at 40 MiB
    // - 1 = 41943039, as the last byte is included in the range.
    EXPECT_EQ(puts[0].header("Content-Range"), "bytes=33554432-41943039");
    EXPECT_EQ(stored_content(file), content);
    EXPECT_FALSE(file->get_upload_info_string());
    // A larger file the platform does not know is never hashed whole.
    auto bodies = fake_.bodies("/adrive/v1.0/openFile/create");
    // The pre-hash did not match, so this one creation already opened the part upload.
    ASSERT_EQ(bodies.size(), 1u);
    EXPECT_TRUE(bodies[0]["content_hash"].is_null());
}

TEST_F(AliyunUpload, ResumeSendsOnlyMissingParts) {
    const std::string content = pattern_content(33 * MiB);
    auto file = written_file(*storage_, root_, "resume.bin", content);
    // Part 1 goes through, part 2 fails three times.
    fake_.script("/upload/2", std::vector<FakeResponse>(3, FakeResponse::text(500, "broken")));
    auto first = upload(file);
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().display(), "PermissionDenied uploading part 2 error broken");
    auto saved = decode_upload_token(file->get_upload_info_string().value());
    ASSERT_TRUE(saved);
    // The saved list holds the parts still to be sent. Part 1 has been taken off it, so part 2 is
    // at the front.
    EXPECT_EQ(saved->part_info_list.front().part_number, 2u);

    // The next attempt lists what the platform holds and sends the rest.
    fake_.server().clear_requests();
    ASSERT_TRUE(upload(file));
    // The attempt continues the saved upload. A new creation would open a second one and lose the
    // part already stored.
    EXPECT_EQ(count("POST", "/adrive/v1.0/openFile/create"), 0u);
    EXPECT_EQ(count("PUT", "/upload/up-1/1"), 0u);
    EXPECT_EQ(count("PUT", "/upload/up-1/3"), 1u);
}

TEST_F(AliyunUpload, ASavedUploadIsNotOpenedAgain) {
    // The queue's preprocessing asks for a rapid upload again after a
    // restart: a saved part upload goes on instead of a second creation.
    auto file = written_file(*storage_, root_, "saved.bin", "content");
    set_upload_info_string(*file, R"({"upload_id":"up-9","file_id":"f9","part_size":null,"part_info_list":[]})",
                           false);
    auto task = upload_task(file);
    // The saved state has no part size and no parts, so the presence of a saved upload is enough
    // for the refusal, and the file is neither hashed nor announced to the platform.
    auto rapid = run(storage_->rapid_upload(file, true, *task));
    ASSERT_FALSE(rapid);
    EXPECT_EQ(rapid.error().display(), "rapid upload error Can't rapid upload can't rapid upload " + file->get_path() +
                                           " for now");
    EXPECT_TRUE(fake_.server().requests().empty());
}

TEST_F(AliyunUpload, ExpiredAddressesAreRenewedAtMostThreeTimes) {
    // A lifetime this short makes each new address count as due again. After three renewals the
    // upload goes on with the address it has, so short-lived addresses cannot keep it in a loop.
    fake_.part_link_lifetime = 3;
    auto file = written_file(*storage_, root_, "soon.bin", "short content");
    ASSERT_TRUE(upload(file));
    EXPECT_EQ(count("POST", "/adrive/v1.0/openFile/getUploadUrl"), 3u);
    EXPECT_EQ(stored_content(file), "short content");
}

TEST_F(AliyunUpload, PartAlreadyStoredCountsAsSent) {
    const std::string content = pattern_content(17 * MiB);
    auto file = written_file(*storage_, root_, "twice.bin", content);
    // The file has two parts, 16 MiB and 1 MiB. Failing the second one leaves a saved upload whose
    // first part is stored.
    fake_.script("/upload/2", std::vector<FakeResponse>(3, FakeResponse::text(500, "later")));
    ASSERT_FALSE(upload(file));
    // The saved state still lists part 1, as after a stop between its PUT
    // and the next save; the platform lists its parts without sizes, so
    // part 1 goes again and is answered PartAlreadyExist.
    auto token = decode_upload_token(file->get_upload_info_string().value()).value();
    // Ten minutes ahead, so the address put back for part 1 counts as valid and is used as it is.
    const auto expires = std::to_string(std::time(nullptr) + 600);
    // Inserted at the front to keep the list in order of part number.
    token.part_info_list.insert(token.part_info_list.begin(),
                                FilePartInfo{1, fake_.server().url("/upload/up-1/1?x-oss-expires=" + expires), {}, {}});
    set_upload_info_string(*file, encode_upload_token(token).value(), false);
    fake_.list_parts_without_size = true;
    fake_.server().clear_requests();
    auto second = upload(file);
    ASSERT_TRUE(second) << second.error().display();
    // One send is enough: the platform's answer that the part exists is taken as success and not
    // retried as a failure.
    EXPECT_EQ(count("PUT", "/upload/up-1/1"), 1u);
    EXPECT_EQ(stored_content(file), content);
}

TEST_F(AliyunUpload, FailedCompletionDropsTheState) {
    auto file = written_file(*storage_, root_, "done.bin", "bytes");
    fake_.script("/adrive/v1.0/openFile/complete",
                 {FakeResponse::json(400, {{"code", "InvalidParameter.Part"}, {"message", "m"}})});
    auto failed = upload(file);
    ASSERT_FALSE(failed);
    // A refused completion makes the saved upload useless. If it were kept, the next attempt would
    // resume it and could be refused in the same way.
    EXPECT_FALSE(file->get_upload_info_string());
    // The next attempt creates anew.
    fake_.server().clear_requests();
    ASSERT_TRUE(upload(file));
    EXPECT_EQ(count("POST", "/adrive/v1.0/openFile/create"), 1u);
}

TEST_F(AliyunUpload, AFailedCompletionClearsTheQueuedStateForTheNextStart) {
    // Cleared in the entry only, the queue's store kept the dead upload, and
    // the first attempt after a restart was spent on it.
    auto file = written_file(*storage_, root_, "queued.bin", "bytes");
    // The task belongs to the queue, so changes to the saved upload are recorded there as well as
    // in the entry.
    auto task = queue_upload("/aliyun/queued.bin", file);
    task->set_task_status(TaskStatus::Transfer);
    fake_.script("/adrive/v1.0/openFile/complete",
                 {FakeResponse::json(400, {{"code", "InvalidParameter.Part"}, {"message", "m"}})});
    // Calls the storage directly, because the upload() helper would make a task of its own and
    // leave the queue's record untouched.
    ASSERT_FALSE(run(storage_->upload(file, 0, true, *task)));
    // The id of the upload whose completion was refused, taken from the request itself.
    const auto dead = fake_.bodies("/adrive/v1.0/openFile/complete").at(0).at("upload_id");
    const auto recorded = task->get_kind_and_record().second.upload_info_string;
    EXPECT_FALSE(recorded) << *recorded;

    // The next start rebuilds the entry from the queue's record.
    auto rebuilt = written_file(*storage_, root_, "queued.bin", "bytes");
    // Does what a restart would do: whatever the record still held would come back into the new
    // entry.
    if (recorded) rebuilt->set_optional_text(TextCell::UploadInfo, *recorded);
    // Listings made before this point may name the dead upload rightly, so just the later ones are
    // compared.
    const std::size_t listed_before = fake_.bodies("/adrive/v1.0/openFile/listUploadedParts").size();
    ASSERT_TRUE(upload(rebuilt));
    const auto listed = fake_.bodies("/adrive/v1.0/openFile/listUploadedParts");
    for (std::size_t i = listed_before; i < listed.size(); ++i) EXPECT_NE(listed[i].at("upload_id"), dead);
    EXPECT_EQ(stored_content(rebuilt), "bytes");
    // The queue is reached through a global accessor and outlives the test, so the task is taken
    // out by hand.
    transfer_queue().remove_transfer_task(file->get_id(), false);
}

TEST_F(AliyunUpload, ContentHashRefusalRetriesOnceWithFreshHashes) {
    const std::string content = pattern_content(3000);
    auto file = written_file(*storage_, root_, "stale.bin", content);
    // A stored hash that does not belong to the content, as after the file changed. The first
    // creation sends it as it stands, which shows that a stored hash is used without being
    // recomputed.
    file->set_hash(HashKind::Sha1, "0000000000000000000000000000000000000000");
    const auto refusal = FakeResponse::json(400, {{"code", "InvalidParameter.ContentHash"}, {"message", "bad hash"}});
    fake_.script("/adrive/v1.0/openFile/create", {refusal});
    ASSERT_TRUE(upload(file));
    auto bodies = fake_.bodies("/adrive/v1.0/openFile/create");
    ASSERT_EQ(bodies.size(), 2u);
    EXPECT_EQ(bodies[0]["content_hash"], "0000000000000000000000000000000000000000");
    // After the refusal the hash is computed from the content again instead of being read from the
    // entry.
    EXPECT_NE(bodies[1]["content_hash"], bodies[0]["content_hash"]);

    // A second refusal is the result.
    auto other = written_file(*storage_, root_, "stale2.bin", content + "x");
    // A third creation would get the fake's normal answer and succeed, so the failure shows that
    // there is one retry and no more.
    fake_.script("/adrive/v1.0/openFile/create", {refusal, refusal});
    auto refused = upload(other);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), CoreError::aliyun_drive("InvalidParameter.ContentHash", "bad hash"));
}

TEST_F(AliyunUpload, ShortenedFileStartsAfresh) {
    const std::string content = pattern_content(40 * MiB);
    auto file = written_file(*storage_, root_, "shrinks.bin", content);
    // Parts 1 and 2 are stored, and the saved state waits for part 3, which starts at 32 MiB.
    fake_.script("/upload/3", std::vector<FakeResponse>(3, FakeResponse::text(500, "later")));
    ASSERT_FALSE(upload(file));
    // The file is now shorter than its third part's start.
    auto shorter = written_file(*storage_, root_, "shrinks.bin", content.substr(0, 20 * MiB));
    // Moves the saved upload to an entry of 20 MiB, which ends before the waiting part begins.
    shorter->set_optional_text(TextCell::UploadInfo, file->get_upload_info_string().value());
    auto failed = upload(shorter);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), ErrorKind::InvalidData);
    // The state is dropped along with the failure, so the attempt after this one can start from a
    // creation. Kept, it would fail in the same way again.
    EXPECT_FALSE(shorter->get_upload_info_string());
}

TEST_F(AliyunUpload, EmptyAndEncryptedFiles) {
    auto empty = written_file(*storage_, root_, "empty", "");
    ASSERT_TRUE(upload(empty));
    EXPECT_EQ(stored_content(empty), "");
    auto body = fake_.bodies("/adrive/v1.0/openFile/create").back();
    EXPECT_EQ(body["size"], 0);
    // An empty file sends an empty part list, not null: its plan has no parts, but the list itself
    // was made.
    EXPECT_EQ(body["part_info_list"], json::array());

    // Bytes that are encrypted on the way: no proof, so even content the
    // platform knows is sent.
    const std::string content = pattern_content(4000, 7);
    fake_.add_known_content(content);
    auto sealed = written_file(*storage_, root_, "sealed", content);
    // Clears the requests of the empty file, so that at(0) and the PUT count below belong to the
    // sealed one.
    fake_.server().clear_requests();
    ASSERT_TRUE(upload(sealed, false));
    auto sent = fake_.bodies("/adrive/v1.0/openFile/create").at(0);
    EXPECT_TRUE(sent["proof_code"].is_null());
    EXPECT_TRUE(sent["proof_version"].is_null());
    // The content hash is still sent; leaving out the two proof fields is what rules out a rapid
    // hit.
    EXPECT_TRUE(sent["content_hash"].is_string());
    // Without proof the platform wants the bytes.
    EXPECT_EQ(count("PUT", "/upload/"), 1u);
}

TEST_F(AliyunUpload, ReplyWithoutUploadIdMeansTheNameExists) {
    auto file = written_file(*storage_, root_, "taken.txt", "x");
    // The reply names a file but no upload, and it is no rapid hit either, so there is nothing to
    // send parts to. Other creations leave this reply with an upload_id or with rapid_upload set.
    fake_.script("/adrive/v1.0/openFile/create",
                 {FakeResponse::json(200, {{"drive_id", "d1"}, {"parent_file_id", "root"}, {"file_id", "f1"},
                                           {"rapid_upload", false}})});
    auto refused = upload(file);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), CoreError::rapid_upload(RapidUploadFailure::Case::FileNameExists,
                                                       "file name taken.txt exists"));
    // No upload was opened, so nothing may be saved for a resume.
    EXPECT_FALSE(file->get_upload_info_string());
}

TEST_F(AliyunUpload, WithoutParent) {
    // Built directly and not through written_file, so the entry is not placed under root_ and has
    // no parent.
    auto orphan = std::make_shared<Entry>(
        Entry::make(EntryAttr::make("x", "orphan", FileType::RegularFile), *storage_));
    auto failed = upload(orphan);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), ErrorKind::NotFound);
    // The parent is looked up before anything is sent, so the failure leaves nothing behind on the
    // platform.
    EXPECT_TRUE(fake_.server().requests().empty());
}

}  // namespace
}  // namespace cloudapi::testing
