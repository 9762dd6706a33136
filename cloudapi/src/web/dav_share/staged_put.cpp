/*
 * Takes in the pieces of a body on the request's side while a background task writes the earlier
 * ones. Pieces collect in gathered_ until their room reaches the limit, then hand_over moves them
 * into a new append task, having first awaited the one before. That wait keeps the appends in
 * order and holds back a sender faster than the disk.
 */
#include "web/dav_share/staged_put.hpp"

#include <utility>

#include <boost/asio/this_coro.hpp>

#include "kit/logging/logging.hpp"
#include "kit/runtime.hpp"
#include "kit/text_forms.hpp"
#include "web/dav_share/dav_fs_error.hpp"
#include "web/dav_share/webdav_fs.hpp"
#include "web/dav_share/log_target.hpp"

namespace cloudapi::web::dav_share {

using kit::CoreError;
using kit::ErrorKind;
using kit::Task;
using kit::VoidResult;
using kit::debug_quoted;
using kit::spawn_blocking;
using net::webdav::DavVoid;

namespace {


Task<VoidResult> append_pieces(std::shared_ptr<StagingFile> staged, std::vector<net::Bytes> pieces) {
    // The job owns both the pieces and a share of the staging file, so they last until the
    // blocking write ends, even if the StagedPut is dropped meanwhile.
    auto job = [staged = std::move(staged), pieces = std::move(pieces)] { return staged->append(pieces); };
    co_return co_await spawn_blocking(std::move(job));
}

}  // namespace

StagedPut::StagedPut(WebDavFs& fs, std::string path, std::shared_ptr<StagingFile> staged)
    : fs_(fs), path_(std::move(path)), staged_(std::move(staged)) {}

Task<DavVoid> StagedPut::write(net::Bytes data) {
    if (data.empty()) co_return DavVoid{};
    // Counted before the move, which would take the capacity away. With pieces of exactly 64 KiB
    // of room, the 32nd reaches the 2 MiB limit.
    gathered_room_ += sizeof(net::Bytes) + data.capacity();
    gathered_.push_back(std::move(data));
    if (gathered_room_ < kGatherRoom) co_return DavVoid{};
    co_return co_await hand_over();
}

Task<DavVoid> StagedPut::hand_over() {
    auto before = co_await settle();
    if (!before || gathered_.empty()) co_return before;
    // The write runs as a task of its own beside the receiving, on this
    // request's executor: it only waits there for the blocking pool.
    auto executor = co_await boost::asio::this_coro::executor;
    writing_ = kit::spawn_task_on_worker(executor, append_pieces(staged_, std::exchange(gathered_, {})));
    gathered_room_ = 0;
    co_return DavVoid{};
}

Task<DavVoid> StagedPut::settle() {
    if (!writing_) co_return DavVoid{};
    auto outcome = co_await writing_.join();
    // Cleared whatever the outcome, so a failure is given only once and the caller has to stop at
    // the first one.
    writing_ = {};
    VoidResult appended = outcome ? std::move(*outcome)
                                  : VoidResult(kit::fail(ErrorKind::Io, "write staging file: " + outcome.error().message));
    if (!appended) {
        TV_ERROR(kLogTarget, "put {} failed while receiving the body: {}", debug_quoted(path_),
                 appended.error().diagnostic());
        co_return std::unexpected(to_dav_fs_error(std::move(appended.error())));
    }
    co_return DavVoid{};
}

Task<DavVoid> StagedPut::commit() {
    // Starts writing the remainder, however small; the settle after it waits for that write, so
    // the staging file is complete and no longer changing when replace_content reads it.
    auto last = co_await hand_over();
    if (!last) co_return last;
    auto written = co_await settle();
    if (!written) co_return written;
    co_return co_await fs_.replace_content(path_, staged_);
}

}  // namespace cloudapi::web::dav_share
