/*
 * Fans each notice out to the subscribers and turns it into a reply inside each subscriber's own
 * task. broadcast_push_message only puts a copy into every unbounded notice channel, so a slow
 * client holds up its own task and not the broadcaster. The task resolves entries, then waits on
 * the bounded reply channel.
 */
#include "fs/push_stream.hpp"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "fs_listing.hpp"
#include "util/runtime.hpp"
#include "virtual_file_system.hpp"

namespace cloudapi {

namespace {

// Any look-up error becomes null, so the change is still reported, just without an entry.
Task<EntryPtr> entry_at(std::string path) {
    auto found = co_await find_by_path_default(*get_file_system(), std::move(path));
    if (!found) co_return nullptr;
    co_return std::move(*found);
}

Task<PushReply> to_reply(PushNotice notice) {
    if (auto* text = std::get_if<TextNotice>(&notice)) {
        co_return TextReply{text->code, std::move(text->text)};
    }
    if (auto* mount = std::get_if<MountNotice>(&notice)) {
        co_return MountReply{std::move(mount->mount_point), std::move(mount->reason),
                             mount->action != "mount", mount->result == "success"};
    }
    // Only ChangeEvent is left at this point. A new alternative in PushNotice needs its own branch
    // above, or std::get throws.
    auto& event = std::get<ChangeEvent>(notice);
    FileChangeReply reply;
    reply.is_dir = event.is_dir;
    reply.path = event.path;
    switch (event.kind) {
        case ChangeKind::Created:
            reply.kind = 0;
            // The look-up runs when the task reaches the notice, not when it was broadcast, so a
            // file deleted in between gives null.
            reply.entry = co_await entry_at(event.path);
            break;
        case ChangeKind::Deleted:
            reply.kind = 1;
            break;
        case ChangeKind::Renamed:
            reply.kind = 2;
            reply.new_path = event.new_path;
            reply.entry = co_await entry_at(event.new_path);
            break;
    }
    co_return reply;
}

}  // namespace

PushSubscribers& push_subscribers() {
    // Never destroyed: subscriber tasks on runtime threads erase their keys
    // when their channels close, which can happen while the process exits.
    static auto* subscribers = new PushSubscribers;
    return *subscribers;
}

void broadcast_push_message(const PushNotice& notice) {
    push_subscribers().for_each([&](const std::string&, const UnboundedSender<PushNotice>& sender) {
        sender.send(notice);
    });
}

Task<void> run_push_subscriber(std::string key, ChannelReceiver<PushNotice> notices,
                               ChannelSender<PushReply> replies) {
    while (true) {
        auto notice = co_await notices.receive();
        if (!notice) break;
        PushReply reply = co_await to_reply(std::move(*notice));
        const bool sent = co_await replies.send(std::move(reply));
        // A failed send is how a closed client is noticed, which happens at the first reply after
        // the closing.
        if (!sent) break;
    }
    push_subscribers().erase(key);
}

ChannelReceiver<PushReply> subscribe_push_messages(std::size_t capacity) {
    std::string key = boost::uuids::to_string(boost::uuids::random_generator()());
    auto [notice_sender, notice_receiver] = make_unbounded_channel<PushNotice>();
    auto [reply_sender, reply_receiver] = make_channel<PushReply>(capacity);
    // Registered before the task starts: a task that ended first would erase nothing, and its key
    // would then stay in the map. Notices arriving before the task runs wait in the channel.
    push_subscribers().insert_or_assign(key, std::move(notice_sender));
    spawn(run_push_subscriber(std::move(key), std::move(notice_receiver), std::move(reply_sender)));
    // A structured binding is not moved from implicitly on return, hence the explicit move.
    return std::move(reply_receiver);
}

}  // namespace cloudapi
