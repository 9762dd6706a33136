/*
 * Turns a list of entries into a stream of file-message replies, awaiting each send before the
 * next batch is built and stopping at the first send that fails.
 */
#include "grpc_server/handlers/cloud_files_sender.hpp"

#include <algorithm>
#include <memory>
#include <utility>

#include "grpc_server/cloud_file_message.hpp"
#include "kit/logging/logging.hpp"
#include "tavrin.pb.h"
#include "grpc_server/log_target.hpp"

namespace cloudapi::grpc_server::handlers {

using kit::Task;
using vfs::entry::EntryPtr;

Task<void> send_cloud_files(std::vector<EntryPtr> entries, StreamSender sender,
                            std::string stream_name) {
    for (std::size_t start = 0; start < entries.size(); start += kCloudFilesPerReply) {
        // The last batch may be short: 250 entries go out as 0-99, 100-199 and 200-249.
        const std::size_t end = std::min(entries.size(), start + kCloudFilesPerReply);
        auto reply = std::make_unique<tavrin::SubFilesReply>();
        for (std::size_t i = start; i < end; ++i) {
            *reply->add_cloud_files() = entry_to_cloud_file(*entries[i]);
            // Lets go of the entry once its message is built, so sent entries are not held here
            // until the stream ends.
            entries[i].reset();
        }
        StreamResult result(std::move(reply));
        const bool sent = co_await sender.send(std::move(result));
        if (!sent) {
            TV_ERROR(kTarget, "{} stream send error:SendError {{ .. }}", stream_name);
            co_return;
        }
    }
}

}  // namespace cloudapi::grpc_server::handlers
