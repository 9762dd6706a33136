// Uploads: the announcement with rapid upload, the slices the service does
// not hold yet, the commit, and the state kept in the entry between runs.
#include <gtest/gtest.h>

#include <algorithm>

#include "account_fixture.hpp"
#include "storages/api189/upload_state.hpp"
#include "kit/runtime.hpp"

namespace cloudapi::testing {

using cloudapi::kit::CoreError;
using cloudapi::kit::ErrorKind;
using cloudapi::kit::RapidUploadFailure;
using cloudapi::kit::block_on;
using cloudapi::vfs::entry::Entry;
using cloudapi::vfs::entry::EntryAttr;
using cloudapi::vfs::entry::FileType;
using cloudapi::vfs::entry::HashKind;

namespace {

// Drives uploads through announcement, slice transfer and commit, and compares what the fake
// received with what the entry holds afterwards. The entry's upload info string links the runs: a
// refused or failed run leaves the upload id and the slice hashes there, a later upload() of the
// same entry continues from them, and a successful one clears them. File sizes are multiples of
// this slice size plus a few bytes, so each test knows how many slices to expect and that the last
// one is short.
constexpr std::size_t kSlice = 10 * 1024 * 1024;

class Cloud189Upload : public Cloud189Account {
protected:
    // Slices may arrive in any order when several threads send, so the numbers are sorted.
    // Duplicates stay in, so a slice sent twice would show.
    std::vector<std::uint64_t> parts_sent() {
        std::vector<std::uint64_t> out;
        for (const auto& [id, part] : fake_.slice_puts()) out.push_back(part);
        std::sort(out.begin(), out.end());
        return out;
    }
};

TEST_F(Cloud189Upload, SlicesAreSentCommittedAndTheStateCleared) {
    // Two full slices and one of 12345 bytes, so parts 1 to 3.
    const std::string content = pattern_bytes(2 * kSlice + 12345);
    auto file = written_file(root(), "a+b c (1).bin", content);
    auto task = upload_task(file);
    auto uploaded = block_on(api_->upload(file, 0, true, *task));
    ASSERT_TRUE(uploaded) << uploaded.error().display();
    EXPECT_EQ(parts_sent(), (std::vector<std::uint64_t>{1, 2, 3}));
    auto stored = fake_.node(file->get_id());
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->name, "a+b c (1).bin");
    EXPECT_EQ(stored->parent, "-11");
    // Compared inside EXPECT_TRUE so that a mismatch does not print over 20 MB of content.
    EXPECT_TRUE(stored->content == content);
    // Once the commit is done the saved state has to go, or the next upload of this entry would
    // try to continue a finished one.
    EXPECT_FALSE(file->get_upload_info_string());
    EXPECT_EQ(fake_.bad_requests(), 0);

    const auto init = fake_.signed_requests("/person/initMultiUpload");
    ASSERT_EQ(init.size(), 1u);
    // Just the plus is percent-encoded inside the name; the spaces and the parentheses stay as
    // they are.
    EXPECT_EQ(init[0].params.at("fileName"), "a%2Bb c (1).bin");
    EXPECT_EQ(init[0].params.at("sliceSize"), std::to_string(kSlice));
    EXPECT_EQ(init[0].params.at("parentFolderId"), "-11");
    EXPECT_FALSE(init[0].params.contains("familyId"));
}

TEST_F(Cloud189Upload, RapidUploadTakesHeldContent) {
    const std::string content = "already there";
    // The fake now holds this content, so announcing its hash is enough and no slice is sent.
    fake_.hold_content(content);
    auto file = written_file(root(), "dup.txt", content);
    auto task = upload_task(file);
    ASSERT_TRUE(block_on(api_->rapid_upload(file, true, *task)));
    EXPECT_TRUE(fake_.node(file->get_id()));
    EXPECT_TRUE(fake_.slice_puts().empty());
    EXPECT_EQ(file->get_hash(HashKind::Md5), "95953966CDA3413F947275489349E155");

    // A known MD5 is tried first; when the service lacks the content the
    // file is hashed and announced again, and the state is kept.
    auto other = written_file(root(), "new.txt", "fresh");
    // This is the MD5 of empty input, so it cannot match "fresh". It is given in lower case and
    // must be announced in upper case.
    other->set_hash(HashKind::Md5, "d41d8cd98f00b204e9800998ecf8427e");
    auto refused = block_on(api_->rapid_upload(other, true, *upload_task(other)));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), CoreError::rapid_upload(RapidUploadFailure::Case::CantRapidUpload,
                                                       "can't rapid upload " + other->get_path() + " for now"));
    const auto announced = fake_.signed_requests("/person/initMultiUpload");
    // One announcement for dup.txt and two for new.txt: first with the known MD5, then with the
    // computed one.
    ASSERT_EQ(announced.size(), 3u);
    EXPECT_EQ(announced[1].params.at("fileMd5"), "D41D8CD98F00B204E9800998ECF8427E");
    EXPECT_EQ(announced[1].params.at("sliceMd5"), "D41D8CD98F00B204E9800998ECF8427E");
    EXPECT_EQ(announced[2].params.at("fileMd5"), "76010858C8362D7302EF5F9436AA6639");
    // The file fits in one slice, so the slice hash equals the file hash.
    EXPECT_EQ(announced[2].params.at("sliceMd5"), "76010858C8362D7302EF5F9436AA6639");
    auto state = storages::api189::parse_189_upload_info(other->get_upload_info_string().value_or(""));
    ASSERT_TRUE(state);
    EXPECT_EQ(state->part_infos.size(), 1u);
    // Part numbers start at 1, and the state keeps the raw 16 MD5 bytes in Base64: 76 01 08
    // becomes "dgEI".
    EXPECT_EQ(state->part_infos.at(1), "dgEIWMg2LXMC71+UNqpmOQ==");
}

TEST_F(Cloud189Upload, AFailedRunResumesWithTheMissingSlices) {
    const std::string content = pattern_bytes(2 * kSlice + 1);
    auto file = written_file(root(), "resume.bin", content);
    // Slice 2 is refused once, so the first run fails on it and the second can send it.
    fake_.refuse_slice(2, 1);
    auto failed = block_on(api_->upload(file, 0, true, *upload_task(file)));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), CoreError(ErrorKind::PermissionDenied, "uploading part 2 error denied"))
        << failed.error().display();
    ASSERT_TRUE(file->get_upload_info_string()) << "the state survives a failed run";
    const auto state = storages::api189::parse_189_upload_info(*file->get_upload_info_string());
    ASSERT_TRUE(state);
    EXPECT_EQ(state->slice_size, kSlice);
    const auto held = fake_.held_slices(state->uploadid);
    // Slice 2 is certainly absent. Whether 1 and 3 arrived depends on how far the other threads
    // were, so the test asks the fake instead of assuming it.
    EXPECT_EQ(std::count(held.begin(), held.end(), 2u), 0);

    // The list of puts covers both runs; this index marks where the second begins.
    const auto puts_before = fake_.slice_puts().size();
    auto task = upload_task(file);
    auto uploaded = block_on(api_->upload(file, 0, true, *task));
    ASSERT_TRUE(uploaded) << uploaded.error().display();
    // The second run reuses the saved upload id, so the count is still the one from the first run.
    EXPECT_EQ(fake_.signed_requests("/person/initMultiUpload").size(), 1u) << "no second announcement";
    std::vector<std::uint64_t> second_run;
    const auto puts = fake_.slice_puts();
    for (auto i = puts_before; i < puts.size(); ++i) second_run.push_back(puts[i].second);
    std::sort(second_run.begin(), second_run.end());
    // A slice the failed run was still sending when it was cancelled can
    // reach the fake after that run ended and be counted here once more.
    second_run.erase(std::unique(second_run.begin(), second_run.end()), second_run.end());
    // Worked out from what the fake held after the failure. With slice 1 held, for example, the
    // second run has to send 2 and 3.
    std::vector<std::uint64_t> missing;
    for (std::uint64_t part : {1, 2, 3}) {
        if (std::count(held.begin(), held.end(), part) == 0) missing.push_back(part);
    }
    EXPECT_EQ(second_run, missing);
    EXPECT_TRUE(fake_.node(file->get_id())->content == content);
}

TEST_F(Cloud189Upload, HeldSlicesCountAndGarbagePiecesCountAsNone) {
    const std::string content = pattern_bytes(2 * kSlice + 7);
    auto file = written_file(root(), "held.bin", content);
    // The refused rapid upload sends no content but leaves the announced state in the entry, which
    // upload() then picks up.
    ASSERT_FALSE(block_on(api_->rapid_upload(file, true, *upload_task(file))));
    const auto state = storages::api189::parse_189_upload_info(*file->get_upload_info_string());
    ASSERT_TRUE(state);
    // The service claims slices 1 and 3 (among pieces that are no numbers).
    fake_.server().on("GET", "/person/getUploadedPartsInfo", FakeResponse::json(200,
        {{"code", "SUCCESS"}, {"data", {{"uploadFileId", state->uploadid}, {"uploadedPartList", "1,x,,+3"}}}}));
    // The commit is answered by hand because the fake never receives slices 1 and 3.
    fake_.server().on("GET", "/person/commitMultiUploadFile", FakeResponse::json(200,
        {{"code", "SUCCESS"}, {"file", {{"userFileId", "555"}, {"fileName", "held.bin"}, {"fileSize", 1},
                                        {"fileMd5", "ABC"}, {"rev", 1}, {"userId", 1}}}}));
    auto task = upload_task(file);
    auto uploaded = block_on(api_->upload(file, 0, true, *task));
    ASSERT_TRUE(uploaded) << uploaded.error().display();
    std::vector<std::uint64_t> sent;
    for (const auto& [id, part] : fake_.slice_puts()) sent.push_back(part);
    // From "1,x,,+3" the pieces "1" and "+3" count as held, while "x" and the empty piece are
    // ignored. That leaves slice 2.
    EXPECT_EQ(sent, (std::vector<std::uint64_t>{2}));
    // The id and the MD5 come from the commit reply, not from the local file.
    EXPECT_EQ(file->get_id(), "555");
    EXPECT_EQ(file->get_hash(HashKind::Md5), "ABC");
}

TEST_F(Cloud189Upload, FamilyUploadsGetTheFamilySuffixAndZeroThreadsMeanTwo) {
    auto config = api_->downloader_config();
    // Zero must not mean that nobody sends: the upload of two slices still has to finish.
    config.max_upload_threads = 0;
    api_->set_downloader_config(config);
    const std::string content = pattern_bytes(kSlice + 3);
    auto space = entry("_42", "家庭共享(Home)");
    auto file = written_file(space, "fam.bin", content);
    auto uploaded = block_on(api_->upload(file, 0, true, *upload_task(file)));
    ASSERT_TRUE(uploaded) << uploaded.error().display();
    const auto split = storages::api189::split_189_id(file->get_id());
    EXPECT_EQ(split.family_id, "42");
    auto stored = fake_.node(split.id);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->family, "42");
    EXPECT_TRUE(stored->content == content);
    const auto init = fake_.signed_requests("/family/initMultiUpload");
    ASSERT_EQ(init.size(), 1u);
    EXPECT_TRUE(init[0].family_session);
    EXPECT_EQ(init[0].params.at("familyId"), "42");
    // The root of the family space has an empty folder id, which is sent as such next to familyId.
    EXPECT_EQ(init[0].params.at("parentFolderId"), "");
    EXPECT_EQ(fake_.bad_requests(), 0);
}

TEST_F(Cloud189Upload, OneThreadSendsTheSlicesInOrder) {
    auto config = api_->downloader_config();
    // With a single thread the order is fixed. The list is read directly here because parts_sent()
    // sorts and would hide a wrong order.
    config.max_upload_threads = 1;
    api_->set_downloader_config(config);
    auto file = written_file(root(), "ordered.bin", pattern_bytes(3 * kSlice + 1));
    auto uploaded = block_on(api_->upload(file, 0, true, *upload_task(file)));
    ASSERT_TRUE(uploaded) << uploaded.error().display();
    std::vector<std::uint64_t> sent;
    for (const auto& [id, part] : fake_.slice_puts()) sent.push_back(part);
    EXPECT_EQ(sent, (std::vector<std::uint64_t>{1, 2, 3, 4}));
}

TEST_F(Cloud189Upload, AnnouncementFailuresAreTheUploadsOwn) {
    fake_.server().on("GET", "/person/initMultiUpload",
                      FakeResponse::json(400, {{"code", "InsufficientStorageSpace"}, {"msg", "full"}}));
    auto file = written_file(root(), "big.bin", "content");
    auto failed = block_on(api_->upload(file, 0, true, *upload_task(file)));
    ASSERT_FALSE(failed);
    // The code and the message of the service reach the caller unchanged, along with the names of
    // the storage and the account.
    EXPECT_EQ(failed.error(), CoreError::cloud_api("天翼云盘", "user@189.cn", "InsufficientStorageSpace", "full"));

    // This entry is made without a parent. The announcement route still answers with the storage
    // error, so NotFound shows that the parent is looked up before anything is announced.
    auto orphan = std::make_shared<Entry>(Entry::make(EntryAttr::make("x", "orphan.txt", FileType::RegularFile), *api_));
    auto no_parent = block_on(api_->rapid_upload(orphan, true, *upload_task(orphan)));
    ASSERT_FALSE(no_parent);
    EXPECT_EQ(no_parent.error().kind(), ErrorKind::NotFound);
}

}  // namespace
}  // namespace cloudapi::testing
