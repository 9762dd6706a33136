// The upload of a WebDAV file: one PUT whose body streams from the entry's
// content, read in 16 MiB chunks with entry_read as the request asks for
// them. After each chunk the reader reports the offset through a channel of
// capacity 1 to the upload loop, which records it in the transfer task and
// there waits while the task is paused; so a pause stops the reading within
// one chunk, and one upload holds about two chunks at most (one read, one
// sent). A server that asks for the body again (a 307 or 308 redirect, a
// Digest challenge) gets it again from a reader that starts at offset 0.
#include <algorithm>
#include <memory>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "storages/webdav/ids.hpp"
#include "storages/webdav/kept_times.hpp"
#include "storages/webdav/webdav_api.hpp"
#include "vfs/entry/read.hpp"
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
using kit::TaskHandle;
using kit::VoidResult;
using kit::current_runtime;
using kit::fail;
using kit::make_channel;
using kit::spawn_task;
using transfers::queue::TransferTask;
using vfs::entry::EntryPtr;
using vfs::entry::entry_read;

namespace {

// A read failure, kept apart from the request's failure (which only says
// that the body stopped); written before the request ends, read after.
struct ReadOutcome {
    std::optional<CoreError> error;
};

// What the readers of one upload share: the content and where to report.
struct UploadContent {
    EntryPtr entry;
    std::uint64_t fh = 0;
    std::uint64_t size = 0;
    ChannelSender<std::uint64_t> progress;
    std::shared_ptr<ReadOutcome> outcome;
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

// Stops the sending task when the upload ends early (its job aborted).
struct StopOnExit {
    TaskHandle<VoidResult>& sender;
    ~StopOnExit() { sender.abort(); }
};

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

    auto [progress_sender, progress_receiver] = make_channel<std::uint64_t>(1);
    auto outcome = std::make_shared<ReadOutcome>();
    // The request's readers hold the only sender: the loop below ends with
    // the request.
    auto content = std::make_shared<UploadContent>(
        UploadContent{entry, fh, entry->get_size(), std::move(progress_sender), outcome});
    auto sender = spawn_task(current_runtime().executor(), send_content(client_, path, std::move(content)));
    StopOnExit stop{sender};

    while (auto sent = co_await progress_receiver.receive()) {
        co_await task.update_transferred_size(*sent);
    }
    const auto send_end = co_await sender.join();
    if (outcome->error) co_return std::unexpected(std::move(*outcome->error));
    if (!send_end) co_return fail(ErrorKind::PermissionDenied, send_end.error().message);
    if (!*send_end) co_return std::unexpected(send_end->error());
    // Where the object lies now. A rename or move of the file before its
    // completion moves nothing here (its content still waits, to the tree)
    // and gives the entry the id of its new name: the completion moves the
    // object from the id kept apart to where the file is then.
    entry->set_uploaded_id(path);
    entry->set_id(path);
    // The server stamps the file with the time it stored it: the time the
    // file has here (its writing, or one a client set) is kept against it.
    (void)co_await keep_write_time(*this, std::move(path), entry->get_attr().write_time);
    co_return VoidResult{};
}

}  // namespace cloudapi::storages::webdav
