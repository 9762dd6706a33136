// The shared frame of the sign-in streams that add a cloud account by a QR
// code scanned with the provider's app: the reply stream of the call, the
// forwarder that turns the provider routine's events into stream items, and
// the sign-in task that runs the routine and registers the storage it
// returns. A provider adds only its routine.
//
// The success item goes out only once the account is registered: a client
// told "signed in" must find the account. So the routine's own "done" event
// is held back, and the task sends it after the registration; a failed
// registration ends the stream with its error instead.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "accounts/qr_login.hpp"
#include "vfs/provider/api.hpp"
#include "kit/core_error.hpp"
#include "grpc_server/service.hpp"
#include "kit/channel.hpp"
#include "kit/task.hpp"

namespace cloudapi::grpc_server {

using accounts::QrLoginEvent;
using accounts::QrSignInRoutine;
using kit::Task;
using kit::VoidResult;

// The stream item's status number of an event: 0 image address, 1 QR text,
// 2 status, 3 success, 4 failure.
std::int32_t qr_login_status(QrLoginEvent::Kind kind);

// Capacity of the event channel and of the reply stream.
inline constexpr std::size_t kQrLoginChannelCapacity = 10;

// How often a running sign-in looks whether its call has ended (the
// providers poll their QR status as often).
inline constexpr std::chrono::seconds kQrClientCheckInterval{1};

// Registers a signed-in storage under its root folder ("/" + storage name,
// or with "(" + user + ")" when that folder is another account's) and saves
// the registry.
Task<VoidResult> register_signed_in_storage(vfs::provider::SharedProvider storage);

// The stream of one sign-in call. Once the call has ended (the client went
// away), the sign-in stops within kQrClientCheckInterval and adds no
// account; every failure reaches a client still there as a failure item,
// and the stream itself always ends with status OK.
Task<StreamCallResult> start_qr_sign_in(QrSignInRoutine routine);

}  // namespace cloudapi::grpc_server
