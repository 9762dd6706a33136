// Push messages to API subscribers: every subscriber has a key in one
// process-wide map and a task that turns the notices broadcast to all
// subscribers into the replies of its stream, in order. A file change
// carries the entry now at its path (looked up by the subscriber's task).
// The task ends, and leaves the map, when the client closes its stream or
// the notice channel closes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "change_events.hpp"
#include "entry.hpp"
#include "util/channel.hpp"
#include "util/sharded_map.hpp"
#include "util/task.hpp"

namespace cloudapi {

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

using PushNotice = std::variant<TextNotice, ChangeEvent, MountNotice>;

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

using PushReply = std::variant<TextReply, FileChangeReply, MountReply>;

// Subscriber key -> the sending side of its notice channel.
using PushSubscribers = ShardedMap<std::string, UnboundedSender<PushNotice>>;
PushSubscribers& push_subscribers();

// Sends a copy of the notice to every subscriber.
void broadcast_push_message(const PushNotice& notice);

// The task of one subscriber: replies in the order of the notices, waiting
// while the reply stream is full; removes `key` from the map when it ends.
Task<void> run_push_subscriber(std::string key, ChannelReceiver<PushNotice> notices,
                               ChannelSender<PushReply> replies);

// The PushMessage method's start: a new subscriber under a fresh UUID key
// with its task running; the reply stream (of `capacity` buffered replies)
// is handed back.
ChannelReceiver<PushReply> subscribe_push_messages(std::size_t capacity);

}  // namespace cloudapi
