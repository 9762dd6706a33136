#include "web/dav_share/staged_put.hpp"

#include <utility>

#include "kit/logging/logging.hpp"
#include "kit/runtime.hpp"
#include "kit/text_forms.hpp"
#include "web/dav_share/dav_fs_error.hpp"
#include "web/dav_share/webdav_fs.hpp"

namespace cloudapi::web::dav_share {

using kit::Task;
using kit::debug_quoted;
using kit::spawn_blocking;

namespace {

constexpr const char* kLogTarget = "cloudapi::webdav_server";

}  // namespace

StagedPut::StagedPut(WebDavFs& fs, std::string path, std::shared_ptr<StagingFile> staged)
    : fs_(fs), path_(std::move(path)), staged_(std::move(staged)) {}

Task<net::webdav::DavVoid> StagedPut::write(net::Bytes data) {
    auto job = [staged = staged_, data = std::move(data)] { return staged->append(data); };
    auto appended = co_await spawn_blocking(std::move(job));
    if (!appended) {
        TV_ERROR(kLogTarget, "put {} failed while receiving the body: {}", debug_quoted(path_),
                 appended.error().diagnostic());
        co_return std::unexpected(to_dav_fs_error(std::move(appended.error())));
    }
    co_return net::webdav::DavVoid{};
}

Task<net::webdav::DavVoid> StagedPut::commit() { co_return co_await fs_.replace_content(path_, staged_); }

}  // namespace cloudapi::web::dav_share
