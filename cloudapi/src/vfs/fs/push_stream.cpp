/*
 * Carries notices from a broadcast to each subscriber's reply stream without making the
 * broadcaster wait. A notice goes straight into the subscriber's channel or, if that is full, into
 * its overflow queue, which a drain task empties. A second task per subscriber receives from the
 * channel and builds the replies. Copies of a PushSubscriber share one PushOverflow, whose mutex
 * guards the queue and both flags, and whose address serves as the subscriber's identity when it
 * is erased from the map.
 */
#include "vfs/fs/push_stream.hpp"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "vfs/fs_listing.hpp"
#include "kit/logging/logging.hpp"
#include "kit/clock.hpp"
#include "kit/runtime.hpp"
#include "vfs/virtual_file_system.hpp"

namespace cloudapi::vfs::fs {

using kit::ChannelReceiver;
using kit::ChannelSender;
using kit::Task;
using kit::TrySend;
using kit::clock;
using kit::make_channel;
using kit::spawn;
using entry::EntryPtr;

namespace {

// Any failed lookup becomes null. The lookup runs when the subscriber's task reaches the notice,
// so it shows the tree at that moment, not at the time of the event.
Task<EntryPtr> entry_at(std::string path) {
    auto found = co_await find_by_path_default(*get_file_system(), std::move(path));
    if (!found) co_return nullptr;
    co_return std::move(*found);
}

constexpr const char* kPushStreamTarget = "cloudapi::grpc_server";
constexpr auto kDrainPoll = std::chrono::milliseconds(50);

Task<PushReply> to_reply(PushNotice notice) {
    if (std::holds_alternative<LostNotice>(notice)) co_return LostEventsReply{};
    if (auto* text = std::get_if<TextNotice>(&notice)) {
        co_return TextReply{text->code, std::move(text->text)};
    }
    if (auto* mount = std::get_if<MountNotice>(&notice)) {
        co_return MountReply{std::move(mount->mount_point), std::move(mount->reason),
                             mount->action != "mount", mount->result == "success"};
    }
    // The tests above leave ChangeEvent as the one remaining alternative; a new kind of notice
    // needs its own branch before this line, or std::get throws.
    auto& event = std::get<ChangeEvent>(notice);
    FileChangeReply reply;
    reply.is_dir = event.is_dir;
    reply.path = event.path;
    switch (event.kind) {
        case ChangeKind::Created:
            reply.kind = 0;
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

// Hands the notices that waited on a full channel on, in order, while the
// channel makes room in time; otherwise ends the subscriber.
Task<void> drain_overflow(std::string key, PushSubscriber subscriber) {
    PushOverflow& overflow = *subscriber.overflow;
    // Measures time without progress, not total time: each notice sent starts the 5 seconds again.
    auto deadline = clock().now() + kPushStallTimeout;
    while (true) {
        {
            // Scoped so that the mutex is free during the sleep below; otherwise offer_push_notice
            // would block its thread.
            std::lock_guard lock(overflow.mutex);
            if (overflow.ended) break;
            if (overflow.waiting.empty()) {
                // Cleared under the same lock that saw the queue empty. Otherwise a notice could
                // be queued in between with no task left to send it.
                overflow.draining = false;
                co_return;
            }
            const TrySend sent = subscriber.notices.try_send(overflow.waiting.front());
            if (sent == TrySend::Closed) {
                overflow.ended = true;
                overflow.waiting.clear();
                co_return;
            }
            if (sent == TrySend::Sent) {
                overflow.waiting.pop_front();
                deadline = clock().now() + kPushStallTimeout;
                continue;
            }
            if (clock().now() >= deadline) {
                overflow.ended = true;
                overflow.waiting.clear();
                break;
            }
        }
        co_await clock().sleep(kDrainPoll);
    }
    // Matching on the overflow pointer removes this subscriber alone, not another one stored under
    // the same key.
    push_subscribers().erase_if(key, [&](const PushSubscriber& held) {
        return held.overflow == subscriber.overflow;
    });
    TV_WARN(kPushStreamTarget, "push subscriber {} ended: its client did not read push messages in time", key);
    // Waits for room once more: the client learns of the loss after the
    // notices it already has, or is gone.
    PushNotice lost = LostNotice{};
    co_await subscriber.notices.send(std::move(lost));
}

}  // namespace

bool offer_push_notice(const std::string& key, const PushSubscriber& subscriber, const PushNotice& notice) {
    PushOverflow& overflow = *subscriber.overflow;
    std::lock_guard lock(overflow.mutex);
    // Reports true although the notice is dropped: false would mean a closed stream, and the drain
    // task takes an ended subscriber off the map itself.
    if (overflow.ended) return true;
    // While a drain runs, new notices must queue behind the waiting ones even if the channel has
    // room again, or they would overtake them.
    if (!overflow.draining) {
        PushNotice copy = notice;
        const TrySend sent = subscriber.notices.try_send(copy);
        if (sent == TrySend::Closed) return false;
        if (sent == TrySend::Sent) return true;
        overflow.draining = true;
        overflow.waiting.push_back(notice);
        spawn(drain_overflow(key, subscriber));
        return true;
    }
    // With 100 notices waiting, the next one is not queued: it ends the subscriber and the waiting
    // 100 are discarded.
    if (overflow.waiting.size() >= kPushQueueLimit) {
        // The drain task ends the subscriber at its next look.
        overflow.ended = true;
        overflow.waiting.clear();
        return true;
    }
    overflow.waiting.push_back(notice);
    return true;
}

PushSubscribers& push_subscribers() {
    // Never destroyed: subscriber tasks on runtime threads erase their keys
    // when their channels close, which can happen while the process exits.
    static auto* subscribers = new PushSubscribers;
    return *subscribers;
}

void broadcast_push_message(const PushNotice& notice) {
    // Works on a copy of the list because the loop below may erase from the map, which must not
    // happen inside for_each.
    std::vector<std::pair<std::string, PushSubscriber>> subscribers;
    push_subscribers().for_each([&](const std::string& key, const PushSubscriber& subscriber) {
        subscribers.emplace_back(key, subscriber);
    });
    for (const auto& [key, subscriber] : subscribers) {
        if (!offer_push_notice(key, subscriber, notice)) {
            push_subscribers().erase_if(key, [&](const PushSubscriber& held) {
                return held.overflow == subscriber.overflow;
            });
        }
    }
}

Task<void> run_push_subscriber(std::string key, ChannelReceiver<PushNotice> notices,
                               ChannelSender<PushReply> replies) {
    while (true) {
        auto notice = co_await notices.receive();
        if (!notice) break;
        // Read before the notice is moved into to_reply; the loop has to stop after the loss
        // reply, which is the stream's last.
        const bool lost = std::holds_alternative<LostNotice>(*notice);
        PushReply reply = co_await to_reply(std::move(*notice));
        const bool sent = co_await replies.send(std::move(reply));
        if (!sent || lost) break;
    }
    push_subscribers().erase(key);
}

ChannelReceiver<PushReply> subscribe_push_messages(std::size_t capacity) {
    std::string key = boost::uuids::to_string(boost::uuids::random_generator()());
    auto [notice_sender, notice_receiver] = make_channel<PushNotice>(kPushQueueLimit);
    auto [reply_sender, reply_receiver] = make_channel<PushReply>(capacity);
    // Registered before the task is spawned: a task that ended first would erase nothing, and its
    // dead subscriber would then be inserted.
    push_subscribers().insert_or_assign(
        key, PushSubscriber{std::move(notice_sender), std::make_shared<PushOverflow>()});
    spawn(run_push_subscriber(std::move(key), std::move(notice_receiver), std::move(reply_sender)));
    // A structured binding is not moved implicitly on return, hence the explicit move.
    return std::move(reply_receiver);
}

}  // namespace cloudapi::vfs::fs
