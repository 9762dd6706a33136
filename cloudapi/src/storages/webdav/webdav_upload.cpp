// The upload of a WebDAV file: one PUT whose body streams from the entry's
// content, read in 16 MiB chunks with entry_read as the request asks for
// them. After each chunk the reader reports the offset through a channel of
// capacity 1 to the upload loop, which records it in the transfer task and
// there waits while the task is paused; so a pause stops the reading within
// one chunk, and one upload holds about two chunks at most (one read, one
// sent). A server that asks for the body again (a 307 or 308 redirect, a
// Digest challenge) gets it again from a reader that starts at offset 0.
//
// From the moment the server could keep the object (the reader hands over
// the last chunk, or an empty body is sent) to the server's answer, the
// upload holds the file's name in the tree (vfs/fs/name_locks.hpp): a
// delete or a rename over the file then waits and finds the object where
// it landed, instead of the object landing under the name after the change.
// An upload stopped then (a newer version of the file, a cancel) waits for
// that answer too, so that whoever comes next knows where the object is.
#include <algorithm>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "storages/webdav/ids.hpp"
#include "storages/webdav/kept_times.hpp"
#include "storages/webdav/webdav_api.hpp"
#include "vfs/entry/read.hpp"
#include "vfs/fs/name_locks.hpp"
#include "transfers/queue/transfer_task.hpp"
#include "kit/channel.hpp"
#include "kit/runtime.hpp"
#include "kit/task_handle.hpp"

namespace cloudapi::storages::webdav {

using kit::ChannelSender;
using kit::CoreError;
using kit::ErrorKind;
using kit::Result;
using kit::Task;
using kit::VoidResult;
using kit::current_runtime;
using kit::fail;
using kit::make_channel;
using kit::spawn_task;
using transfers::queue::TransferTask;
using vfs::entry::EntryPtr;
using vfs::entry::entry_read;
using vfs::fs::NameHold;
using vfs::fs::hold_name_of;

namespace {

// A read failure, kept apart from the request's failure (which only says
// that the body stopped); written before the request ends, read after.
struct ReadOutcome {
    std::optional<CoreError> error;
};

// The hold of the file's name from the moment the server may keep the
// object; taken by a reader, let go by the upload once it knows where the
// object is. An upload that stops before the hold is taken lands nothing.
struct Landing {
    EntryPtr entry;
    // The name where the upload began, which the object takes.
    std::string started_at;
    std::mutex mutex;
    std::optional<NameHold> hold;
    bool begun = false;
    bool stopped = false;
};

// Whether the upload may go on to its landing: false once it stopped, or
// once its file left the tree. A delete or a rename over the file that held
// the name while the reader waited for it marks the file before it lets the
// name go, and stops the upload too, but that stop may reach the upload
// only after the reader has the name: landing then would put the object
// under a name the change has given away.
Task<bool> begin_landing(std::shared_ptr<Landing> landing) {
    {
        std::lock_guard lock(landing->mutex);
        if (landing->begun) co_return true;
    }
    NameHold hold = co_await hold_name_of(*landing->entry, landing->started_at);
    const bool left_tree = landing->entry->get_shared_flag(vfs::entry::FlagCell::Unlinked) ||
                           landing->entry->get_shared_flag(vfs::entry::FlagCell::Deleted);
    std::lock_guard lock(landing->mutex);
    if (landing->stopped || left_tree) co_return false;
    landing->hold = std::move(hold);
    landing->begun = true;
    co_return true;
}

// Whether the landing had begun when the upload stopped.
bool stop_landing(Landing& landing) {
    std::lock_guard lock(landing.mutex);
    landing.stopped = true;
    return landing.begun;
}

void end_landing(Landing& landing) {
    std::lock_guard lock(landing.mutex);
    landing.hold.reset();
}

// What the readers of one upload share: the content and where to report.
struct UploadContent {
    EntryPtr entry;
    std::uint64_t fh = 0;
    std::uint64_t size = 0;
    ChannelSender<std::uint64_t> progress;
    std::shared_ptr<ReadOutcome> outcome;
    std::shared_ptr<Landing> landing;
};

// One pass over the content, from offset 0.
struct ContentReader {
    std::shared_ptr<UploadContent> content;
    std::uint64_t offset = 0;
};

Task<Result<std::optional<std::string>>> next_chunk(std::shared_ptr<ContentReader> reader) {
    UploadContent& content = *reader->content;
    if (reader->offset >= content.size) co_return std::optional<std::string>();
    const std::uint64_t length = std::min(kWebDavUploadChunk, content.size - reader->offset);
    auto bytes = co_await entry_read(*content.entry, content.fh, reader->offset, length);
    if (!bytes) {
        content.outcome->error = bytes.error();
        co_return fail(std::move(bytes.error()));
    }
    // A short read would make the server store a truncated file.
    if (bytes->size() != length) {
        content.outcome->error = CoreError(
            ErrorKind::InvalidData, fmt::format("read {} error, {} bytes at offset {} gave {}",
                                                content.entry->get_name(), length, reader->offset, bytes->size()));
        co_return fail(*content.outcome->error);
    }
    reader->offset += length;
    // Waits while the upload is paused.
    const bool going_on = co_await content.progress.send(reader->offset);
    if (!going_on) {
        co_return fail(ErrorKind::Interrupted, "the upload has ended");
    }
    if (reader->offset == content.size) {
        const bool landing = co_await begin_landing(content.landing);
        if (!landing) co_return fail(ErrorKind::Interrupted, "the upload has ended");
    }
    co_return std::optional<std::string>(std::string(bytes->begin(), bytes->end()));
}

http_client::BodyProducer reader_from_start(const std::shared_ptr<UploadContent>& content) {
    auto reader = std::make_shared<ContentReader>(ContentReader{content, 0});
    return [reader]() { return next_chunk(reader); };
}

Task<VoidResult> send_content(std::shared_ptr<WebDavClient> client, std::string path,
                              std::shared_ptr<UploadContent> content) {
    http_client::StreamBody body;
    body.next = reader_from_start(content);
    body.restart = [content]() { return reader_from_start(content); };
    const std::uint64_t size = content->size;
    content.reset();
    co_return co_await client->put(path, size, std::move(body));
}

}  // namespace

Task<VoidResult> WebDavAPI::upload(EntryPtr entry, std::uint64_t fh, bool, TransferTask& task) {
    const auto parent = entry->get_parent();
    if (!parent) {
        co_return fail(ErrorKind::NotFound,
                       fmt::format("upload {} error, the file has no parent folder", entry->get_name()));
    }
    // An object a former upload of the file stored and no completion took
    // (the upload stopped, or its move into place failed) is written over:
    // it lies where the file is, or under its upload name.
    std::string path = entry->get_uploaded_id().value_or(child_id(parent->get_id(), entry->get_stored_name()));

    auto landing = std::make_shared<Landing>();
    landing->entry = entry;
    landing->started_at = entry->get_path();
    const std::uint64_t size = entry->get_size();
    // An empty body may be kept as soon as the request is sent.
    if (size == 0) (void)co_await begin_landing(landing);

    auto [progress_sender, receiver] = make_channel<std::uint64_t>(1);
    std::optional progress_receiver(std::move(receiver));
    auto outcome = std::make_shared<ReadOutcome>();
    // The request's readers hold the only sender: the loop below ends with
    // the request.
    auto content = std::make_shared<UploadContent>(
        UploadContent{entry, fh, size, std::move(progress_sender), outcome, landing});
    auto sender = spawn_task(current_runtime().executor(), send_content(client_, path, std::move(content)));

    // An abort of the job (a cancel, a newer task of the file) ends the
    // wait below with an exception.
    std::exception_ptr stopped;
    kit::TaskOutcome<VoidResult> send_end;
    try {
        while (auto sent = co_await progress_receiver->receive()) {
            co_await task.update_transferred_size(*sent);
        }
        send_end = co_await sender.join();
    } catch (...) {
        stopped = std::current_exception();
    }
    if (stopped) {
        // Before its landing the request is cut off: the server never gets
        // the whole body, and the upload ends at once.
        if (!stop_landing(*landing)) {
            sender.abort();
            std::rethrow_exception(stopped);
        }
        // After, the server's answer is awaited, and the wait for it must
        // not end at once. A reader that starts again finds no one to
        // report to, and ends.
        co_await boost::asio::this_coro::reset_cancellation_state();
        progress_receiver.reset();
        send_end = co_await sender.join();
        if (send_end && *send_end) entry->set_uploaded_id(path);
        end_landing(*landing);
        std::rethrow_exception(stopped);
    }
    if (outcome->error) co_return std::unexpected(std::move(*outcome->error));
    if (!send_end) co_return fail(ErrorKind::PermissionDenied, send_end.error().message);
    if (!*send_end) co_return std::unexpected(send_end->error());
    // Where the object lies now. A rename or move of the file before its
    // completion moves nothing here (its content still waits, to the tree)
    // and gives the entry the id of its new name: the completion moves the
    // object from the id kept apart to where the file is then.
    entry->set_uploaded_id(path);
    entry->set_id(path);
    end_landing(*landing);
    // The server stamps the file with the time it stored it: the time the
    // file has here (its writing, or one a client set) is kept against it.
    (void)co_await keep_write_time(*this, std::move(path), entry->get_attr().write_time);
    co_return VoidResult{};
}

}  // namespace cloudapi::storages::webdav
