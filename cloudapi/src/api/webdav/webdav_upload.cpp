// The upload of a WebDAV file: one PUT whose body streams from the entry's
// content. A reader task reads 16 MiB chunks with entry_read and hands them
// through a channel of capacity 1 to the request body; after each chunk it
// reports the offset through a second channel of capacity 1 to the upload
// loop, which records it in the transfer task and there waits while the
// task is paused. So a pause stops the reader within one chunk, and one
// upload holds about three chunks at most (one read, one waiting, one sent).
#include <algorithm>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "api/webdav/ids.hpp"
#include "api/webdav/webdav_api.hpp"
#include "entry/read.hpp"
#include "transfer/transfer_task.hpp"
#include "util/channel.hpp"
#include "util/runtime.hpp"
#include "util/task_handle.hpp"

namespace cloudapi::api {

namespace {

// Written by the reader before it ends; read after its end.
struct ReadOutcome {
    std::optional<CoreError> error;
};

Task<void> read_chunks(EntryPtr entry, std::uint64_t fh, std::uint64_t size,
                       ChannelSender<std::string> data, ChannelSender<std::uint64_t> progress,
                       std::shared_ptr<ReadOutcome> outcome) {
    std::uint64_t offset = 0;
    while (offset < size) {
        const std::uint64_t length = std::min(kWebDavUploadChunk, size - offset);
        auto bytes = co_await entry_read(*entry, fh, offset, length);
        if (!bytes) {
            outcome->error = std::move(bytes.error());
            co_return;
        }
        // A short read would make the server store a truncated file.
        if (bytes->size() != length) {
            outcome->error = CoreError(
                ErrorKind::InvalidData,
                fmt::format("read {} error, {} bytes at offset {} gave {}", entry->get_name(), length,
                            offset, bytes->size()));
            co_return;
        }
        const bool handed = co_await data.send(std::string(bytes->begin(), bytes->end()));
        if (!handed) co_return;
        offset += length;
        const bool reported = co_await progress.send(offset);
        if (!reported) co_return;
    }
}

Task<Result<std::optional<std::string>>> take_chunk(std::shared_ptr<ChannelReceiver<std::string>> data) {
    co_return co_await data->receive();
}

Task<VoidResult> send_chunks(std::shared_ptr<WebDavClient> client, std::string path,
                             std::uint64_t size, ChannelReceiver<std::string> data) {
    auto receiver = std::make_shared<ChannelReceiver<std::string>>(std::move(data));
    http_client::StreamBody body{[receiver]() { return take_chunk(receiver); }, size};
    co_return co_await client->put(path, size, std::move(body));
}

// Stops the helper tasks when the upload ends early (its job aborted).
struct StopOnExit {
    TaskHandle<void>& reader;
    TaskHandle<VoidResult>& sender;
    ~StopOnExit() {
        reader.abort();
        sender.abort();
    }
};

}  // namespace

Task<VoidResult> WebDavAPI::upload(EntryPtr entry, std::uint64_t fh, bool, TransferTask& task) {
    const auto parent = entry->get_parent();
    if (!parent) {
        co_return fail(ErrorKind::NotFound,
                       fmt::format("upload {} error, the file has no parent folder", entry->get_name()));
    }
    std::string path = child_id(parent->get_id(), entry->get_stored_name());
    const std::uint64_t size = entry->get_size();

    auto [data_sender, data_receiver] = make_channel<std::string>(1);
    auto [progress_sender, progress_receiver] = make_channel<std::uint64_t>(1);
    auto read_outcome = std::make_shared<ReadOutcome>();
    auto executor = current_runtime().executor();
    auto reader = spawn_task(executor, read_chunks(entry, fh, size, std::move(data_sender),
                                                   std::move(progress_sender), read_outcome));
    auto sender = spawn_task(executor, send_chunks(client_, path, size, std::move(data_receiver)));
    StopOnExit stop{reader, sender};

    while (auto sent = co_await progress_receiver.receive()) {
        co_await task.update_transferred_size(*sent);
    }
    const auto read_end = co_await reader.join();
    const auto send_end = co_await sender.join();
    if (!read_end) co_return fail(ErrorKind::InvalidData, read_end.error().message);
    if (!send_end) co_return fail(ErrorKind::PermissionDenied, send_end.error().message);
    if (read_outcome->error) co_return std::unexpected(std::move(*read_outcome->error));
    if (!*send_end) co_return std::unexpected(send_end->error());
    entry->set_id(std::move(path));
    co_return VoidResult{};
}

}  // namespace cloudapi::api
