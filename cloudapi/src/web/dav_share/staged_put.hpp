// The body of a PUT through the share: received into a staging file, then,
// once all of it has arrived, made the content of the target by the share's
// file-system backend. Dropped before that, the staging file goes and the
// target was never touched.
#pragma once

#include <memory>
#include <string>

#include "net/webdav/dav_fs.hpp"
#include "web/dav_share/staging_file.hpp"

namespace cloudapi::web::dav_share {

using kit::Task;

class WebDavFs;

class StagedPut final : public net::webdav::DavPutBody {
public:
    // `fs` outlives the object (the engine holds it for every request).
    StagedPut(WebDavFs& fs, std::string path, std::shared_ptr<StagingFile> staged);

    Task<net::webdav::DavVoid> write(net::Bytes data) override;
    Task<net::webdav::DavVoid> commit() override;

private:
    WebDavFs& fs_;
    std::string path_;
    std::shared_ptr<StagingFile> staged_;
};

}  // namespace cloudapi::web::dav_share
