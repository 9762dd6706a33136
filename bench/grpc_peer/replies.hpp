// The replies both servers of bench/grpc_calls.sh give, so that each side
// encodes the same messages: a small unary reply and the messages of one
// server stream.
#pragma once

#include <string>

#include "tavrin.pb.h"

namespace grpc_bench {

// Messages in one reply stream, and files in each of them.
inline constexpr int kStreamMessages = 10;
inline constexpr int kFilesPerMessage = 20;

inline void fill_system_info(tavrin::SystemInfoResult& reply) {
    reply.set_is_logged_in(true);
    reply.set_user_name("bench-user");
    reply.set_is_system_ready(true);
}

// The `index`-th message of a stream listing the folder `path`.
inline void fill_sub_files(tavrin::SubFilesReply& reply, const std::string& path, int index) {
    for (int i = 0; i < kFilesPerMessage; ++i) {
        auto* file = reply.add_cloud_files();
        std::string name = "file-" + std::to_string(index * kFilesPerMessage + i) + ".bin";
        file->set_id(std::to_string(1000000 + index * kFilesPerMessage + i));
        file->set_full_path(path + "/" + name);
        file->set_name(std::move(name));
        file->set_size(4096ULL * static_cast<unsigned>(i + 1));
        file->mutable_write_time()->set_seconds(1700000000 + i);
    }
}

}  // namespace grpc_bench
