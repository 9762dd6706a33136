// The body of a PUT through the share: received into a staging file, then,
// once all of it has arrived, made the content of the target by the share's
// file-system backend. Dropped before that, the staging file goes and the
// target was never touched.
//
// The pieces of the body are gathered and written to the staging file a
// few MiB at a time on the blocking pool while the next ones are received:
// one write at a time, in order, and at most two gatherings held per PUT.
// A failed write is answered at the next write or at the commit.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "kit/task_handle.hpp"
#include "net/webdav/dav_fs.hpp"
#include "web/dav_share/staging_file.hpp"

namespace cloudapi::web::dav_share {

using kit::Task;

class WebDavFs;

class StagedPut final : public net::webdav::DavPutBody {
public:
    // The room of the pieces gathered before they are written together.
    static constexpr std::size_t kGatherRoom = 2 * 1024 * 1024;

    // `fs` outlives the object (the engine holds it for every request).
    StagedPut(WebDavFs& fs, std::string path, std::shared_ptr<StagingFile> staged);

    Task<net::webdav::DavVoid> write(net::Bytes data) override;
    Task<net::webdav::DavVoid> commit() override;

private:
    // Waits for the write before, then starts writing what is gathered.
    Task<net::webdav::DavVoid> hand_over();
    // Waits for the write under way, if any, and gives how it went.
    Task<net::webdav::DavVoid> settle();

    WebDavFs& fs_;
    std::string path_;
    std::shared_ptr<StagingFile> staged_;
    std::vector<net::Bytes> gathered_;
    // What the gathered pieces hold, counted by their room and their own
    // size: a peer sending the body a few bytes at a time must not make a
    // piece's worth of room, or a piece of its own, stand for each byte.
    std::size_t gathered_room_ = 0;
    kit::TaskHandle<kit::VoidResult> writing_;
};

}  // namespace cloudapi::web::dav_share
