// Push messages to API subscribers: every subscriber has a key in one
// process-wide map and a task that turns the notices broadcast to all
// subscribers into the replies of its stream, in order. A file change
// carries the entry now at its path (looked up by the subscriber's task).
// The task ends, and leaves the map, when the client closes its stream or
// the notice channel closes.
//
// A broadcast never waits for a subscriber. Each subscriber holds at most
// kPushQueueLimit notices in its channel and as many again waiting behind
// them; a subscriber whose channel stays full for kPushStallTimeout, or
// whose waiting notices exceed the limit, is ended: it leaves the map, and
// once its client reads again it finds a LostEventsReply after the notices
// it had, so it knows that it missed some.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "vfs/change_events.hpp"
#include "vfs/entry/entry.hpp"
#include "kit/channel.hpp"
#include "kit/sharded_map.hpp"
#include "kit/task.hpp"

namespace cloudapi::vfs::fs {

using kit::ChannelReceiver;
using kit::ChannelSender;
using kit::ShardedMap;
using kit::Task;
using entry::EntryPtr;

struct TextNotice {
    std::uint32_t code = 0;
    std::string text;
};

struct MountNotice {
    std::string action;
    std::string mount_point;
    std::string result;
    std::string reason;
};

// Sent to a subscriber that is ended for not reading in time; never
// broadcast.
struct LostNotice {};

using PushNotice = std::variant<TextNotice, ChangeEvent, MountNotice, LostNotice>;

inline constexpr std::size_t kPushQueueLimit = 100;
inline constexpr std::chrono::seconds kPushStallTimeout{5};

struct TextReply {
    std::uint32_t code = 0;
    std::string text;
};

struct FileChangeReply {
    // 0 created, 1 deleted, 2 renamed.
    std::uint32_t kind = 0;
    bool is_dir = false;
    // The old path of a rename.
    std::string path;
    std::optional<std::string> new_path;
    // The entry now at the (new) path; null for deletions and when it is
    // not found.
    EntryPtr entry;
};

struct MountReply {
    std::string mount_point;
    std::string reason;
    // False exactly when the action is "mount".
    bool unmount = false;
    // True exactly when the result is "success".
    bool success = false;
};

// The last reply of a subscriber that was ended for not reading in time.
struct LostEventsReply {};

using PushReply = std::variant<TextReply, FileChangeReply, MountReply, LostEventsReply>;

// Notices that found a subscriber's channel full, in order, while a task
// of their own hands them on.
struct PushOverflow {
    std::mutex mutex;
    std::deque<PushNotice> waiting;
    bool draining = false;
    bool ended = false;
};

struct PushSubscriber {
    ChannelSender<PushNotice> notices;
    std::shared_ptr<PushOverflow> overflow;
};

// Subscriber key -> its notice channel.
using PushSubscribers = ShardedMap<std::string, PushSubscriber>;
PushSubscribers& push_subscribers();

// Offers a copy of the notice to every subscriber without waiting; drops
// the subscribers whose stream is gone. No table lock is held while the
// notices are offered.
void broadcast_push_message(const PushNotice& notice);

// Offers the notice to one subscriber without waiting; false when its
// stream is gone.
bool offer_push_notice(const std::string& key, const PushSubscriber& subscriber,
                       const PushNotice& notice);

// The task of one subscriber: replies in the order of the notices, waiting
// while the reply stream is full; removes `key` from the map when it ends.
Task<void> run_push_subscriber(std::string key, ChannelReceiver<PushNotice> notices,
                               ChannelSender<PushReply> replies);

// The PushMessage method's start: a new subscriber under a fresh UUID key
// with its task running; the reply stream (of `capacity` buffered replies)
// is handed back.
ChannelReceiver<PushReply> subscribe_push_messages(std::size_t capacity);

}  // namespace cloudapi::vfs::fs
