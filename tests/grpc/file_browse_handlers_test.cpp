// The browse handlers against a fake account and a local-folder account:
// listing batches, search folders, look-ups, folder creation, renames and
// moves, with the statuses a client receives and the repairs around
// partial failures (listings read again, replaced entries kept).
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cache/dir_cache/dir_cache.hpp"
#include "grpc_server/handlers/lookup_handlers.hpp"
#include "grpc_server/handlers/move_handler.hpp"
#include "grpc_server/handlers/rename_handlers.hpp"
#include "grpc_server/handlers/search_results_handler.hpp"
#include "grpc_server/handlers/sub_files_handler.hpp"
#include "tavrin.pb.h"
#include "vfs/vfs_fixture.hpp"

namespace cloudapi::testing {

using cloudapi::kit::ErrorKind;
using cloudapi::kit::Task;
using cloudapi::kit::VPath;
using cloudapi::kit::make_error;
using cloudapi::vfs::get_subfiles;
using cloudapi::vfs::entry::EntryPtr;

namespace {

using cloudapi::grpc_server::CallRequest;
using cloudapi::grpc_server::CallResult;
using cloudapi::grpc_server::MessagePtr;
using cloudapi::grpc_server::Status;
using cloudapi::grpc_server::StatusCode;
using cloudapi::grpc_server::StreamCallResult;
using cloudapi::grpc_server::handlers::create_folder;
using cloudapi::grpc_server::handlers::find_file_by_path;
using cloudapi::grpc_server::handlers::get_search_results;
using cloudapi::grpc_server::handlers::get_sub_files;
using cloudapi::grpc_server::handlers::move_file;
using cloudapi::grpc_server::handlers::name_matches_query;
using cloudapi::grpc_server::handlers::rename_file;
using cloudapi::grpc_server::handlers::rename_files;

// Wraps a typed request the way a handler receives it: owned through a pointer, with the first
// member of CallRequest left empty. The request is taken by value, so a caller can keep its own
// copy and send it again.
template <class Message>
CallRequest call_with(Message message) {
    return CallRequest{{}, std::make_unique<Message>(std::move(message))};
}

// A unary answer: the reply message or the status.
template <class Reply>
struct Answer {
    // Set only when the handler succeeded. In that case the status keeps its default, which is Ok,
    // so a test may check either of the two.
    std::optional<Reply> reply;
    Status status;
};

// Turns a unary handler's result into an Answer. Reply cannot be deduced from the argument, so
// each caller names it.
template <class Reply>
Answer<Reply> answer_of(CallResult result) {
    Answer<Reply> answer;
    if (result) {
        // The cast is unchecked, so Reply must be the very type the handler produces. The message
        // is copied because the result that owns it ends with this function.
        answer.reply = static_cast<const Reply&>(*result->message);
    } else {
        answer.status = std::move(result.error());
    }
    return answer;
}

// Every item of a reply stream (the number of files in each), or the
// status that came in its place.
struct StreamAnswer {
    // Batches received before a failure are kept, so a stream that breaks off midway leaves both
    // batches and a status that is not Ok.
    std::vector<std::vector<std::string>> batches;
    Status status;
};

// Runs a streaming handler to its end and gathers what a client would receive. The task is taken
// by value and so lives in this coroutine's frame for as long as it is awaited.
Task<StreamAnswer> read_stream(Task<StreamCallResult> handler) {
    StreamAnswer answer;
    auto result = co_await std::move(handler);
    // A refusal at this point comes before any stream exists, so batches stay empty.
    // SubFilesStatusesBeforeTheStream relies on that to tell the two kinds of failure apart.
    if (!result) {
        answer.status = std::move(result.error());
        co_return answer;
    }
    // An empty receive means that the sender has finished. A Status found among the items ends the
    // stream as well, and nothing after it is read.
    while (auto item = co_await result->results.receive()) {
        if (auto* status = std::get_if<Status>(&*item)) {
            answer.status = std::move(*status);
            break;
        }
        // Unchecked cast: both handlers read through here, sub files and search results, must send
        // SubFilesReply items.
        const auto& reply =
            static_cast<const tavrin::SubFilesReply&>(*std::get<MessagePtr>(*item));
        std::vector<std::string> names;
        for (const auto& file : reply.cloud_files()) names.push_back(file.full_path());
        answer.batches.push_back(std::move(names));
    }
    co_return answer;
}

class BrowseHandlers : public VfsTest {
protected:
    // Takes the handler as a plain function pointer, so listing and searching share one path: wrap
    // the request, start the handler, read its stream to the end. run blocks the test until all of
    // that is done.
    template <class Request>
    StreamAnswer list(Request request, Task<StreamCallResult> (*handler)(CallRequest)) {
        return run(read_stream(handler(call_with(std::move(request)))));
    }
    StreamAnswer sub_files(const std::string& path, bool force_refresh = false) {
        tavrin::ListSubFileRequest request;
        request.set_path(path);
        request.set_force_refresh(force_refresh);
        return list(request, get_sub_files);
    }
    // With fuzzy left false the results are subject to the name filter that
    // NameFilterOfSearchesThatAreNotFuzzy tests on its own.
    StreamAnswer search(const std::string& path, const std::string& query, bool fuzzy = false) {
        tavrin::SearchRequest request;
        request.set_path(path);
        request.set_search_for(query);
        request.set_fuzzy_match(fuzzy);
        return list(request, get_search_results);
    }
    Answer<tavrin::CloudFile> find_file(const std::string& parent, const std::string& path) {
        tavrin::FindFileByPathRequest request;
        request.set_parent_path(parent);
        request.set_path(path);
        return answer_of<tavrin::CloudFile>(run(find_file_by_path(call_with(request))));
    }
    Answer<tavrin::CreateFolderReply> make_folder(const std::string& parent,
                                                  const std::string& name) {
        tavrin::CreateFolderRequest request;
        request.set_parent_path(parent);
        request.set_folder_name(name);
        return answer_of<tavrin::CreateFolderReply>(run(create_folder(call_with(request))));
    }
    Answer<tavrin::FileOperationResult> rename_one(const std::string& path,
                                                   const std::string& name) {
        tavrin::RenameFileRequest request;
        request.set_the_file_path(path);
        request.set_new_name(name);
        return answer_of<tavrin::FileOperationResult>(run(rename_file(call_with(request))));
    }
    // The pairs are path and new name, and they enter the request in the order given. Tests depend
    // on that order when they state which item fails last or which were done before a failure.
    Answer<tavrin::FileOperationResult> rename_many(
        const std::vector<std::pair<std::string, std::string>>& items) {
        tavrin::RenameFilesRequest request;
        for (const auto& [path, name] : items) {
            auto& item = *request.add_rename_files();
            item.set_the_file_path(path);
            item.set_new_name(name);
        }
        return answer_of<tavrin::FileOperationResult>(run(rename_files(call_with(request))));
    }
    // The policy is an optional int and not the enum, so that a test can leave the field out or
    // send a number the tests treat as unknown, such as 7.
    Answer<tavrin::FileOperationResult> move(const std::vector<std::string>& sources,
                                             const std::string& destination,
                                             std::optional<int> policy) {
        tavrin::MoveFileRequest request;
        for (const auto& source : sources) request.add_the_file_paths(source);
        request.set_dest_path(destination);
        // An absent policy must stay unset: it means refusing a conflict, while an explicit 0
        // means overwriting.
        if (policy) {
            request.set_conflict_policy(
                static_cast<tavrin::MoveFileRequest::ConflictPolicy>(*policy));
        }
        return answer_of<tavrin::FileOperationResult>(run(move_file(call_with(request))));
    }
    // The folder's children as a client's next listing gets them: from the
    // cache unless the listing has expired.
    std::vector<std::string> listed(const std::string& path) {
        auto children = run(get_subfiles(*fs, std::nullopt, path, false, true, false));
        // EXPECT and not ASSERT, because a fatal assertion returns without a value and so cannot
        // be used in a function that returns one. After a failed listing the result is empty.
        EXPECT_TRUE(children) << path;
        std::vector<std::string> names;
        if (children) {
            for (const auto& child : *children) names.push_back(child->get_name());
        }
        // Sorted, so that expected lists can be written in byte order whatever order the storage
        // lists in.
        std::sort(names.begin(), names.end());
        return names;
    }
};

TEST_F(BrowseHandlers, SubFilesComeInBatchesOfAHundredInListingOrder) {
    // The counts sit at the edges of the batch size: nothing, exactly one full batch, one file
    // more than that, and several batches with a remainder.
    for (const std::size_t count : {0u, 100u, 101u, 250u}) {
        SCOPED_TRACE(count);
        const std::string folder = "n" + std::to_string(count);
        const std::string id = fake->add_folder(fake->root_id(), folder);
        for (std::size_t i = 0; i < count; ++i) fake->add_file(id, "f" + std::to_string(i));
        // The folder was put straight into the fake account and not made through the file system,
        // so its parent is listed before the path is used.
        names_in("/fake");
        const auto answer = sub_files("/fake/" + folder);
        EXPECT_EQ(answer.status.code, StatusCode::Ok);
        std::vector<std::size_t> sizes;
        std::vector<std::string> all;
        for (const auto& batch : answer.batches) {
            sizes.push_back(batch.size());
            all.insert(all.end(), batch.begin(), batch.end());
        }
        std::vector<std::size_t> want;
        // Takes off up to 100 at a time: 250 gives 100, 100 and 50, and 101 gives 100 and 1. A
        // count of 0 gives no batch at all, so an empty folder is an empty stream and not one
        // empty batch, and 100 is not followed by an empty one.
        for (std::size_t left = count; left > 0; left -= std::min<std::size_t>(left, 100)) {
            want.push_back(std::min<std::size_t>(left, 100));
        }
        EXPECT_EQ(sizes, want);
        // The batches joined together must equal the listing item by item, which shows that
        // splitting neither reorders, drops nor repeats an entry.
        const auto cached = run(get_subfiles(*fs, std::nullopt, "/fake/" + folder, false, false, false));
        ASSERT_TRUE(cached);
        std::vector<std::string> order;
        for (const auto& child : *cached) order.push_back(child->get_path());
        EXPECT_EQ(all, order);
    }
}

TEST_F(BrowseHandlers, SubFilesStatusesBeforeTheStream) {
    fake->add_file(fake->root_id(), "plain.txt");
    struct Case {
        std::string path;
        StatusCode code;
        std::string message;
    };
    // An empty message means that only the code is checked. The file gives InvalidArgument because
    // it exists but cannot be listed, the unknown name gives NotFound, and the path with dots is
    // refused as a path.
    const std::vector<Case> cases = {
        {"/fake/plain.txt", StatusCode::InvalidArgument,
         "can't open a file as directory: \"/fake/plain.txt\""},
        {"/fake/none", StatusCode::NotFound, ""},
        {"/fake/..", StatusCode::InvalidArgument, "invalid path: \"/fake/..\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const auto answer = sub_files(c.path);
        EXPECT_EQ(answer.status.code, c.code);
        if (!c.message.empty()) {
            EXPECT_EQ(answer.status.message, c.message);
        }
        EXPECT_TRUE(answer.batches.empty());
    }
    // Counted once after all the refused listings, so a handle left open by any of them would show
    // here.
    EXPECT_EQ(fs->fh_table.size(), 0u) << "a listing's directory handle is closed again";
}

TEST_F(BrowseHandlers, AClientThatLeavesStopsTheSender) {
    const std::string id = fake->add_folder(fake->root_id(), "big");
    // 450 files make five batches, so the sender still has most of its work ahead when the client
    // goes away after the first.
    for (int i = 0; i < 450; ++i) fake->add_file(id, "f" + std::to_string(i));
    // Reads one item and returns, which destroys the result and with it the receiving end while
    // the sender may still be busy. The lambda captures nothing, so the coroutine does not depend
    // on the lambda object staying alive.
    auto first_only = [](Task<StreamCallResult> handler) -> Task<std::size_t> {
        auto result = co_await std::move(handler);
        if (!result) co_return 0;
        auto item = co_await result->results.receive();
        co_return item ? 1 : 0;
    };
    tavrin::ListSubFileRequest request;
    request.set_path("/fake/big");
    EXPECT_EQ(run(first_only(get_sub_files(call_with(request)))), 1u);
    // The service goes on answering after the abandoned stream.
    EXPECT_EQ(sub_files("/fake/big").batches.size(), 5u);
}

TEST_F(BrowseHandlers, NameFilterOfSearchesThatAreNotFuzzy) {
    struct Case {
        std::string name;
        std::string query;
        bool match;
    };
    // The query must occur as one unbroken run, so "ABC" is not found in "a-b-c". Letter case is
    // ignored for ASCII only: "ABC" finds "abc", but "ärger" does not find "Ärger.txt", while
    // "Ärg" does because its first letter is identical. An empty query matches every name.
    const std::vector<Case> cases = {
        {"my-abc-file", "ABC", true},  {"xAbCx", "abc", true},  {"a-b-c", "ABC", false},
        {"Ärger.txt", "ärger", false}, {"Ärger.txt", "Ärg", true}, {"anything", "", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(name_matches_query(c.name, c.query), c.match) << c.name << " / " << c.query;
    }
}

TEST_F(BrowseHandlers, ASearchFolderIsMadeOnceAndLeavesWhenItsResultsExpire) {
    const std::string d = fake->add_folder(fake->root_id(), "d");
    fake->add_file(d, "report-1.txt");
    fake->add_file(fake->add_folder(d, "sub"), "report-2.txt");
    fake->add_file(d, "other.txt");

    // Two hits: report-1.txt in the folder itself and report-2.txt one level down, so the search
    // covers subfolders. other.txt does not match.
    const auto first = search("/fake/d", "report");
    ASSERT_EQ(first.status.code, StatusCode::Ok) << first.status.message;
    ASSERT_EQ(first.batches.size(), 1u);
    EXPECT_EQ(first.batches[0].size(), 2u);
    // The search folder is an entry below the searched folder, named "[Search]" followed by the
    // query, so a repeated query leads to the same path.
    const VPath search_path("/fake/d/[Search]report");
    const auto registered = fs->entries_by_path.find(search_path);
    ASSERT_TRUE(registered);

    // Added straight to the account after the first search, so a new search would return three
    // hits. Two hits and a single provider call therefore prove that the second answer came from
    // the cache.
    fake->add_file(d, "report-3.txt");
    const auto again = search("/fake/d", "report");
    // Compares the entry pointers, so a new entry registered under the same path would not pass as
    // a reuse.
    EXPECT_EQ(fs->entries_by_path.find(search_path).value_or(nullptr), *registered)
        << "the second search reuses the search folder";
    ASSERT_EQ(again.batches.size(), 1u);
    EXPECT_EQ(again.batches[0].size(), 2u) << "fresh results are served from the cache";
    EXPECT_EQ(fake_calls("search"), 1u);

    // Results that expire take the search folder's registration with them,
    // so the folder's next listing no longer shows it.
    ASSERT_TRUE(run(fs->dir_cache.expire_item(search_path)));
    EXPECT_EQ(names_in("/fake/d"), (std::vector<std::string>{"other.txt", "report-1.txt",
                                                              "report-3.txt", "sub"}));
    EXPECT_FALSE(fs->entries_by_path.find(search_path));

    // With the registration gone, the same query searches the account again and now finds
    // report-3.txt as well.
    const auto fresh = search("/fake/d", "report");
    ASSERT_EQ(fresh.batches.size(), 1u);
    EXPECT_EQ(fresh.batches[0].size(), 3u);
}

TEST_F(BrowseHandlers, SearchStatuses) {
    fake->add_file(fake->root_id(), "f.txt");
    EXPECT_EQ(search("/fake/none", "x").status.code, StatusCode::NotFound);
    // The query would become part of the search folder's name, and a slash would split that name
    // into two levels. It is refused, and the two checks after the status show that no search
    // folder was registered or listed.
    const auto slash = search("/fake", "a/b");
    EXPECT_EQ(slash.status.code, StatusCode::InvalidArgument);
    EXPECT_FALSE(fs->entries_by_path.find(VPath("/fake/[Search]a/b")));
    EXPECT_EQ(names_in("/fake", false), std::vector<std::string>{"f.txt"});
}

TEST_F(BrowseHandlers, FindFileByPathJoinsItsTwoParts) {
    fake->add_file(fake->add_folder(fake->root_id(), "d"), "a.txt");
    struct Case {
        std::string parent;
        std::string path;
        StatusCode code;
        std::string full_path;
    };
    // A second part that starts with a slash replaces the parent, so "/elsewhere" need not exist.
    // A relative one is appended, also with several levels. Names are compared with their case,
    // hence NotFound for "A.txt". A ".." is refused in either part and not resolved, even where
    // the result would be an existing folder.
    const std::vector<Case> cases = {
        {"/", "", StatusCode::Ok, "/"},
        {"", "/", StatusCode::Ok, "/"},
        {"/fake", "d/a.txt", StatusCode::Ok, "/fake/d/a.txt"},
        {"/fake/d", "a.txt", StatusCode::Ok, "/fake/d/a.txt"},
        {"/elsewhere", "/fake/d/a.txt", StatusCode::Ok, "/fake/d/a.txt"},
        {"/fake/d", "A.txt", StatusCode::NotFound, ""},
        {"/fake/d", "..", StatusCode::InvalidArgument, ""},
        {"/fake/d/..", "d", StatusCode::InvalidArgument, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.parent + " + " + c.path);
        const auto answer = find_file(c.parent, c.path);
        EXPECT_EQ(answer.status.code, c.code) << answer.status.message;
        if (c.code == StatusCode::Ok && answer.reply) {
            EXPECT_EQ(answer.reply->full_path(), c.full_path);
        }
    }
    // The message quotes the joined path and then the parent as it was given, so a client can see
    // how its two parts were combined.
    EXPECT_EQ(find_file("/fake/d", "A.txt").status.message,
              "find by path: \"/fake/d/A.txt\" not found under \"/fake/d\"");
}

TEST_F(BrowseHandlers, CreateFolderMakesEveryMissingLevel) {
    fake->add_folder(fake->root_id(), "x");
    fake->add_file(fake->root_id(), "file");
    // Neither "a" nor "b" exists, so one request leads to two create_folder calls, one for each
    // level, and the reply describes the deepest folder.
    const auto made = make_folder("/fake/x", "a/b");
    ASSERT_TRUE(made.reply) << made.status.message;
    EXPECT_EQ(made.reply->folder_created().full_path(), "/fake/x/a/b");
    EXPECT_TRUE(made.reply->folder_created().is_directory());
    EXPECT_EQ(fake_calls("create_folder"), 2u);

    // A folder that already exists is a success, not AlreadyExists: the same id comes back and the
    // call count stays at 2.
    const auto existing = make_folder("/fake/x/a", "b");
    ASSERT_TRUE(existing.reply);
    EXPECT_EQ(existing.reply->folder_created().id(), made.reply->folder_created().id());
    EXPECT_EQ(fake_calls("create_folder"), 2u);

    struct Case {
        std::string parent;
        std::string name;
        StatusCode code;
    };
    // The name "file" is taken by a regular file, so no folder can stand there. The other names
    // hold dot segments or a NUL character. The NUL case needs its explicit length of 4, since a
    // string built from the bare literal would end after "n" and be a valid name.
    for (const auto& c : std::vector<Case>{{"/fake", "file", StatusCode::InvalidArgument},
                                           {"/fake/x", "..", StatusCode::InvalidArgument},
                                           {"/fake/x", "a/../../y", StatusCode::InvalidArgument},
                                           {"/fake/x", "./y", StatusCode::InvalidArgument},
                                           {"/fake/x", std::string("n\0ul", 4),
                                            StatusCode::InvalidArgument}}) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(make_folder(c.parent, c.name).status.code, c.code);
    }
    // The count is for the whole test, so it still being 2 means that no refused request reached
    // the account. For "a/../../y" this shows that the whole name is checked before its first
    // level is made.
    EXPECT_EQ(fake_calls("create_folder"), 2u);
    EXPECT_EQ(names_in("/fake"), (std::vector<std::string>{"file", "x"}));
}

TEST_F(BrowseHandlers, RenameFileTakesOneNameOnly) {
    const std::string d = fake->add_folder(fake->root_id(), "d");
    fake->add_file(d, "b.txt", "b");
    fake->add_folder(fake->root_id(), "other");

    // The reply names the new full path, so the client can follow the entry without listing the
    // folder again.
    const auto renamed = rename_one("/fake/d/b.txt", "c.txt");
    ASSERT_TRUE(renamed.reply) << renamed.status.message;
    EXPECT_TRUE(renamed.reply->success());
    EXPECT_EQ(std::vector<std::string>(renamed.reply->result_file_paths().begin(),
                                       renamed.reply->result_file_paths().end()),
              std::vector<std::string>{"/fake/d/c.txt"});

    struct Case {
        std::string path;
        std::string name;
        StatusCode code;
        std::string message;
    };
    // The root and the empty path have no parent folder to rename in, which is reported as
    // NotFound with a text compared letter for letter. The new name must be a single name:
    // slashes, backslashes, dots and the empty name are refused, since a rename must not move the
    // entry elsewhere. Only the last case gets as far as missing the file.
    const std::vector<Case> cases = {
        {"/", "x", StatusCode::NotFound, "parent not foud"},
        {"", "x", StatusCode::NotFound, "parent not foud"},
        {"/fake/d/c.txt", "../../other/c.txt", StatusCode::InvalidArgument, ""},
        {"/fake/d/c.txt", "sub\\c.txt", StatusCode::InvalidArgument, ""},
        {"/fake/d/c.txt", "..", StatusCode::InvalidArgument, ""},
        {"/fake/d/c.txt", ".", StatusCode::InvalidArgument, ""},
        {"/fake/d/c.txt", "", StatusCode::InvalidArgument, ""},
        {"/fake/d/none.txt", "x.txt", StatusCode::NotFound, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path + " -> " + c.name);
        const auto answer = rename_one(c.path, c.name);
        EXPECT_EQ(answer.status.code, c.code);
        if (!c.message.empty()) {
            EXPECT_EQ(answer.status.message, c.message);
        }
    }
    // After all the refusals the folder holds just the file renamed at the start, and "other", the
    // target of the first refused name, is still empty.
    EXPECT_EQ(names_in("/fake/d"), std::vector<std::string>{"c.txt"});
    EXPECT_TRUE(names_in("/fake/other").empty());
}

// A name the storage would hold as another is refused, never mapped; the
// batch goes on after each failure and answers the last one.
TEST_F(BrowseHandlers, RenameFilesRefusesNamesTheStorageWouldHoldAsOthersAndGoesOn) {
    const std::string d = fake->add_folder(fake->root_id(), "d");
    fake->add_file(d, "one.txt");
    fake->add_file(d, "two.txt");
    fake->add_file(d, "three.txt");
    // Only the second name can be stored as it is. The first and the third are refused, and the
    // fourth names a file that is not there. The string literal is split before "b" because a hex
    // escape takes every hex digit that follows, and "b" is one.
    const auto answer = rename_many({{"/fake/d/one.txt", "a:b?.txt"},
                                     {"/fake/d/two.txt", "a\xEF\xBC\x9A" "b\xEF\xBC\x9F.txt"},
                                     {"/fake/d/three.txt", "dots.. "},
                                     {"/fake/d/missing.txt", "x.txt"}});
    EXPECT_EQ(answer.status.code, StatusCode::NotFound) << "the last item's failure is answered";
    EXPECT_EQ(listed("/fake/d"),
              (std::vector<std::string>{"a\xEF\xBC\x9A" "b\xEF\xBC\x9F.txt", "one.txt", "three.txt"}));
    // One call for four items: the refused names were stopped before they reached the account.
    EXPECT_EQ(fake_calls("rename_entry"), 1u);
    // The same refused name as in the batch, now alone: its own status is answered because no
    // later failure takes its place.
    const auto alone = rename_many({{"/fake/d/one.txt", "a:b?.txt"}});
    EXPECT_EQ(alone.status.code, StatusCode::InvalidArgument);

    const auto empty = rename_many({});
    ASSERT_TRUE(empty.reply);
    EXPECT_TRUE(empty.reply->success());
    // The path does not exist either, yet the answer is InvalidArgument and not NotFound, so an
    // unusable name is reported ahead of a missing file.
    const auto refused = rename_many({{"/fake/d/dots", ".."}});
    EXPECT_EQ(refused.status.code, StatusCode::InvalidArgument);
    EXPECT_EQ(listed("/fake/d").size(), 3u);
}

TEST_F(BrowseHandlers, LockedEncryptedEntriesAreSkippedByBatchRenames) {
    fake->add_folder(fake->root_id(), "vault.tvcrypto");
    fake->add_file(fake->root_id(), "plain.txt");
    // The folder has the suffix and no crypt context, so it is locked. Skipping it is not a
    // failure: the reply says success although nothing was renamed, and a client has to look at
    // the folder to see that.
    const auto locked_only = rename_many({{"/fake/vault.tvcrypto", "open"}});
    ASSERT_TRUE(locked_only.reply) << locked_only.status.message;
    EXPECT_TRUE(locked_only.reply->success());
    const auto mixed = rename_many({{"/fake/vault.tvcrypto", "open"}, {"/fake/plain.txt", "p.txt"}});
    ASSERT_TRUE(mixed.reply) << mixed.status.message;
    EXPECT_EQ(listed("/fake"), (std::vector<std::string>{"p.txt", "vault.tvcrypto"}));
    // The single call is the one for plain.txt; the locked folder was not sent to the account in
    // either request.
    EXPECT_EQ(fake_calls("rename_entry"), 1u);
}

TEST_F(BrowseHandlers, AFailedBatchRenameShowsWhatTheStorageDid) {
    const std::string d = fake->add_folder(fake->root_id(), "d");
    fake->add_file(d, "one.txt");
    const std::string two = fake->add_file(d, "two.txt");
    fake->add_file(d, "three.txt");
    // This listing puts the old names into the cache. The check at the end would see them again if
    // the handler did not have the folder read anew after the failure.
    ASSERT_EQ(names_in("/fake/d").size(), 3u);
    // The failure is bound to the id of two.txt, so one.txt before it is renamed normally.
    // three.txt comes after it and keeps its name: an error from the storage ends the batch,
    // unlike the refused names tested above, which are passed over.
    fake->fail_on("rename_entry", two, make_error(ErrorKind::PermissionDenied, "locked by cloud"));
    const auto answer = rename_many({{"/fake/d/one.txt", "1.txt"},
                                     {"/fake/d/two.txt", "2.txt"},
                                     {"/fake/d/three.txt", "3.txt"}});
    EXPECT_EQ(answer.status.code, StatusCode::PermissionDenied);
    EXPECT_EQ(answer.status.message, "locked by cloud");
    EXPECT_EQ(listed("/fake/d"), (std::vector<std::string>{"1.txt", "three.txt", "two.txt"}))
        << "the item done stays done, the others keep their names";
}

TEST_F(BrowseHandlers, RenameFilesSendsEachAccountItsOwnEntries) {
    fake->add_file(fake->root_id(), "cloud.txt");
    // Written directly to the disk folder behind the /local account; the listing after it makes
    // the entry known before it is renamed.
    write_file(local_root / "disk.txt", "local");
    ASSERT_EQ(names_in("/local"), std::vector<std::string>{"disk.txt"});
    const auto answer = rename_many({{"/fake/cloud.txt", "cloud2.txt"},
                                     {"/local/disk.txt", "disk2.txt"}});
    ASSERT_TRUE(answer.reply) << answer.status.message;
    EXPECT_EQ(listed("/fake"), std::vector<std::string>{"cloud2.txt"});
    EXPECT_EQ(read_file(local_root / "disk2.txt"), "local");
    EXPECT_FALSE(std::filesystem::exists(local_root / "disk.txt"));
    // One rename reached the fake account although the request held two, so the disk entry went to
    // its own storage and not along with the other.
    EXPECT_EQ(fake_calls("rename_entry"), 1u);
}

// Starts from two folders that both hold an r.txt, with contents that differ, so that after a move
// the content tells which of the two files is in place.
class MoveHandler : public BrowseHandlers {
protected:
    void SetUp() override {
        // The base set-up must run first, because it provides the fake account that the next lines
        // fill.
        BrowseHandlers::SetUp();
        a = fake->add_folder(fake->root_id(), "a");
        b = fake->add_folder(fake->root_id(), "b");
        source = fake->add_file(a, "r.txt", "source");
        fake->add_file(a, "s.txt", "second");
        fake->add_file(b, "r.txt", "old");
        fake->add_file(b, "r(1).txt", "older");
    }
    // Looks up the entry by path and reads the content from the fake account by id, so it works
    // for paths of that account only. A path that is not found gives an empty string.
    std::string content_of(const std::string& path) {
        const EntryPtr entry = find(path);
        return entry ? fake->item(entry->get_id())->content : "";
    }
    // These three are ids in the fake account, not paths; source is the r.txt in folder a and is
    // what fail_on needs to make its move fail.
    std::string a;
    std::string b;
    std::string source;
};

TEST_F(MoveHandler, PoliciesForANameTheDestinationHolds) {
    struct Case {
        std::optional<int> policy;
        StatusCode code;
        std::vector<std::string> in_from;
        std::vector<std::string> in_to;
        std::string r_txt;
    };
    // Without a policy the conflict is refused. 2 skips the entry and still answers Ok, with the
    // source left where it was. 1 keeps both files and takes the next free number: r(1).txt is
    // taken, so the moved file becomes r(2).txt. 0 replaces the destination's file, and 7, which
    // is none of these, behaves like 0.
    const std::vector<Case> cases = {
        {std::nullopt, StatusCode::AlreadyExists, {"r.txt"}, {"r(1).txt", "r.txt"}, "old"},
        {2, StatusCode::Ok, {"r.txt"}, {"r(1).txt", "r.txt"}, "old"},
        {1, StatusCode::Ok, {}, {"r(1).txt", "r(2).txt", "r.txt"}, "old"},
        {0, StatusCode::Ok, {}, {"r(1).txt", "r.txt"}, "source"},
        {7, StatusCode::Ok, {}, {"r(1).txt", "r.txt"}, "source"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.policy ? std::to_string(*c.policy) : "absent");
        // Each case gets its own pair of folders, so the outcome of one policy does not become the
        // starting point of the next.
        const std::string from = "from" + std::to_string(i);
        const std::string to = "to" + std::to_string(i);
        fake->add_file(fake->add_folder(fake->root_id(), from), "r.txt", "source");
        const std::string to_id = fake->add_folder(fake->root_id(), to);
        fake->add_file(to_id, "r.txt", "old");
        fake->add_file(to_id, "r(1).txt", "older");
        names_in("/fake");
        const auto answer = move({"/fake/" + from + "/r.txt"}, "/fake/" + to, c.policy);
        EXPECT_EQ(answer.status.code, c.code) << answer.status.message;
        if (c.code == StatusCode::AlreadyExists) {
            // The text lists the conflicting names in brackets and then the destination, so the
            // client can show which entries were in the way.
            EXPECT_EQ(answer.status.message, "move_entries error: [\"r.txt\"] already exists in \"/fake/" + to + "\"");
        }
        EXPECT_EQ(listed("/fake/" + from), c.in_from);
        EXPECT_EQ(listed("/fake/" + to), c.in_to);
        // The listing alone cannot tell a skip from an overwrite, since r.txt is there in both
        // cases; the content shows whose file it is.
        EXPECT_EQ(content_of("/fake/" + to + "/r.txt"), c.r_txt);
    }
}

TEST_F(MoveHandler, OverwriteKeepsTheDestinationWhenTheMoveFails) {
    // The fault hits the move itself, at a point where an overwrite already has to deal with the
    // old r.txt in the destination. TooManyRequests arrives at the client as Unavailable.
    fake->fail_on("move_entry", source, make_error(ErrorKind::TooManyRequests, "slow down"));
    const auto answer = move({"/fake/a/r.txt"}, "/fake/b", 0);
    EXPECT_EQ(answer.status.code, StatusCode::Unavailable);
    EXPECT_EQ(answer.status.message, "slow down");
    // Exactly the two names from the set-up: the old file is under its own name again or still,
    // and nothing is left behind under a helper name.
    EXPECT_EQ(listed("/fake/b"), (std::vector<std::string>{"r(1).txt", "r.txt"}));
    EXPECT_EQ(content_of("/fake/b/r.txt"), "old");
    EXPECT_EQ(listed("/fake/a"), (std::vector<std::string>{"r.txt", "s.txt"}));
}

TEST_F(MoveHandler, APartialMoveShowsWhatTheStorageDidAndKeepsWhatWasReplaced) {
    const std::string second = fake->item(find("/fake/a/s.txt")->get_id())->id;
    // A second conflict, so that both sources have a file to replace in the destination. The
    // listing after it makes the new file known to the file system.
    fake->add_file(b, "s.txt", "old second");
    names_in("/fake/b");
    // The batch moves r.txt, then fails on s.txt.
    fake->fail_on("move_entry", second, make_error(ErrorKind::Other, "storage hiccup"));
    const auto answer = move({"/fake/a/r.txt", "/fake/a/s.txt"}, "/fake/b", 0);
    EXPECT_EQ(answer.status.code, StatusCode::Unknown);
    // The first file has left the folder and the second has stayed, which is the state of the
    // storage after the partial failure and not that before the request.
    EXPECT_EQ(listed("/fake/a"), std::vector<std::string>{"s.txt"});
    EXPECT_EQ(listed("/fake/b"), (std::vector<std::string>{"r(1).txt", "r.txt", "s.txt"}));
    // Replacing is settled for each entry by itself: r.txt was moved, so its predecessor is gone
    // for good, while s.txt was not, so the destination keeps its old file and content.
    EXPECT_EQ(content_of("/fake/b/r.txt"), "source");
    EXPECT_EQ(content_of("/fake/b/s.txt"), "old second");
}

TEST_F(MoveHandler, RefusedPathsMoveNothing) {
    // Dot segments are refused in a source and in the destination. "/fake/a/./r.txt" would name an
    // existing file if it were simplified, and the overwrite policy would let it replace the file
    // in b, so the unchanged content below proves that it was not.
    for (const auto& [sources, destination] :
         std::vector<std::pair<std::vector<std::string>, std::string>>{
             {{"/fake/a/.."}, "/fake/b"},
             {{"/fake/a/r.txt"}, "/fake/b/.."},
             {{"/fake/a/./r.txt"}, "/fake/b"}}) {
        EXPECT_EQ(move(sources, destination, 0).status.code, StatusCode::InvalidArgument);
    }
    // With no sources there is nothing to do, and the answer is Ok even though the destination
    // does not exist.
    EXPECT_EQ(move({}, "/nowhere", std::nullopt).status.code, StatusCode::Ok);
    EXPECT_EQ(listed("/fake/a"), (std::vector<std::string>{"r.txt", "s.txt"}));
    EXPECT_EQ(content_of("/fake/b/r.txt"), "old");
}

}  // namespace
}  // namespace cloudapi::testing
