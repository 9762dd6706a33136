#include "grpc_server/local_paths_sender.hpp"

#include <algorithm>
#include <memory>

#include "tavrin.pb.h"

namespace cloudapi::grpc_server {

using kit::Task;

Task<void> send_local_paths(std::vector<std::string> paths, StreamSender sender) {
    for (std::size_t start = 0; start < paths.size(); start += kLocalPathsPerItem) {
        auto item = std::make_unique<tavrin::StringList>();
        const std::size_t end = std::min(paths.size(), start + kLocalPathsPerItem);
        for (std::size_t i = start; i < end; ++i) item->add_values(std::move(paths[i]));
        // A named value: g++ 12 frees a converted temporary made inside a
        // co_await expression too early.
        StreamResult result = MessagePtr(std::move(item));
        const bool sent = co_await sender.send(std::move(result));
        if (!sent) co_return;
    }
}

}  // namespace cloudapi::grpc_server
