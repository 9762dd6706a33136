/*
 * Waits for an announcement's holds to be released, and keeps one process-wide sink behind a
 * shared pointer, so a caller that has fetched it can go on using it after another is set.
 */
#include "vfs/drive_change_sink.hpp"

#include <utility>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "kit/cell.hpp"
#include "kit/clock.hpp"
#include "kit/on_strand.hpp"

namespace cloudapi::vfs {

using kit::Cell;
using kit::clock;
using kit::on_strand;

namespace {

Cell<std::shared_ptr<const DriveChangeSink>>& drive_sink() {
    static Cell<std::shared_ptr<const DriveChangeSink>> sink;
    return sink;
}

}  // namespace

Task<bool> DriveNotice::told(std::chrono::milliseconds limit) {
    using namespace boost::asio::experimental::awaitable_operators;
    if (told_.is_set()) co_return true;
    (void)co_await on_strand(told_.quiet_wait() || clock().quiet_sleep(limit));
    // Asks the event again instead of which wait ended first, so a release right at the limit
    // still counts.
    co_return told_.is_set();
}

void set_drive_change_sink(DriveChangeSink sink) {
    drive_sink().set(sink ? std::make_shared<const DriveChangeSink>(std::move(sink)) : nullptr);
}

std::shared_ptr<const DriveChangeSink> drive_change_sink() { return drive_sink().get(); }

}  // namespace cloudapi::vfs
