// A sign-in by a QR code scanned with the provider's app, as a storage's
// sign-in routine runs it: the events it emits (the QR code first, then its
// status) and the routine's type. The API turns the events into the items
// of its sign-in streams.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "kit/channel.hpp"
#include "kit/core_error.hpp"
#include "kit/task.hpp"
#include "vfs/provider/api.hpp"

namespace cloudapi::accounts {

using kit::ChannelSender;
using kit::Result;
using kit::Task;

struct QrLoginEvent {
    enum class Kind : std::uint8_t { QrImageUrl, QrText, Status, Error, Done };
    Kind kind = Kind::Status;
    std::string text;
};

// A provider's sign-in: emits its events through the sender (the QR event
// first) and returns the signed-in storage.
using QrSignInRoutine = std::function<Task<Result<vfs::provider::SharedProvider>>(ChannelSender<QrLoginEvent>)>;

}  // namespace cloudapi::accounts
