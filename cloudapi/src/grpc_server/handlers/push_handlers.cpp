#include "grpc_server/handlers/push_handlers.hpp"

#include <memory>

#include "vfs/fs/push_stream.hpp"
#include "grpc_server/push_items.hpp"
#include "transfers/status_watch.hpp"

namespace cloudapi::grpc_server::handlers {

using kit::ChannelReceiver;
using kit::Task;
using kit::WatchReceiver;
using transfers::StatusUpdate;
using transfers::subscribe_status_watch;
using vfs::fs::LostEventsReply;
using vfs::fs::PushReply;
using vfs::fs::subscribe_push_messages;

namespace {

// Room for the items of one stream, status items and notices together.
constexpr std::size_t kPushReplyQueue = 100;

// Results are built as named values before they are sent: g++ 12 frees a
// converted temporary made inside a co_await expression too early.
Task<bool> send_item(const StreamSender& sender, tavrin::PushMessageItem item) {
    StreamResult result = MessagePtr(std::make_unique<tavrin::PushMessageItem>(std::move(item)));
    co_return co_await sender.send(std::move(result));
}

// Each new status value as an item, the newest at each wake-up; ends when
// the client is gone (at the next item) or the channel closes.
Task<void> forward_status(WatchReceiver<StatusUpdate> status, StreamSender sender) {
    for (;;) {
        const bool changed = co_await status.changed();
        if (!changed) co_return;
        auto item = status_update_item(status.current_and_mark_seen());
        if (!item) continue;
        const bool sent = co_await send_item(sender, std::move(*item));
        if (!sent) co_return;
    }
}

// The subscriber's replies as items, in order. A subscriber ended for not
// reading in time ends its stream with a status that says so.
Task<void> forward_notices(ChannelReceiver<PushReply> replies, StreamSender sender) {
    while (auto reply = co_await replies.receive()) {
        if (std::holds_alternative<LostEventsReply>(*reply)) {
            StreamResult lost = Status{StatusCode::ResourceExhausted,
                                       "push messages were lost: the client did not read them in time", {}};
            co_await sender.send(std::move(lost));
            co_return;
        }
        auto item = push_reply_item(*reply);
        const bool sent = co_await send_item(sender, std::move(item));
        if (!sent) co_return;
    }
}

Task<StreamCallResult> push_message(CallRequest) {
    auto [sender, reply] = make_reply_stream(kPushReplyQueue);
    // The status task first: a stream opened after a status update starts
    // with the newest one, unless a notice comes first.
    co_await start_producer(forward_status(subscribe_status_watch(), sender));
    co_await start_producer(forward_notices(subscribe_push_messages(1), std::move(sender)));
    co_return std::move(reply);
}

Task<StreamCallResult> push_task_change(CallRequest) {
    co_return std::unexpected(Status{StatusCode::Unimplemented, "not implemented", {}});
}

}  // namespace

void register_push_handlers(Service& service) {
    service.add_server_stream("PushMessage", push_message);
    service.add_server_stream("PushTaskChange", push_task_change);
}

}  // namespace cloudapi::grpc_server::handlers
