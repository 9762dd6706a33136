#include "transfers/status_watch.hpp"

#include <utility>

namespace cloudapi::transfers {

using kit::WatchReceiver;
using kit::WatchSender;
using kit::make_watch;

namespace {

struct StatusChannel {
    StatusChannel() : StatusChannel(make_watch<StatusUpdate>(StatusIdle{})) {}
    explicit StatusChannel(std::pair<WatchSender<StatusUpdate>, WatchReceiver<StatusUpdate>> both)
        : sender(std::move(both.first)), first_receiver(std::move(both.second)) {}

    WatchSender<StatusUpdate> sender;
    // Never waits; copied for each subscriber so that it starts at version 0.
    const WatchReceiver<StatusUpdate> first_receiver;
};

StatusChannel& status_channel() {
    // Never destroyed: subscribers on runtime threads may still read it
    // while the process exits.
    static auto* channel = new StatusChannel;
    return *channel;
}

}  // namespace

void send_status(StatusUpdate update) { status_channel().sender.send(std::move(update)); }

WatchReceiver<StatusUpdate> subscribe_status_watch() { return status_channel().first_receiver; }

StatusUpdate current_status() { return status_channel().sender.current(); }

}  // namespace cloudapi::transfers
