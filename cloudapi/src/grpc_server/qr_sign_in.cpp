#include "grpc_server/qr_sign_in.hpp"

#include <memory>
#include <utility>

#include "accounts/account_registration.hpp"
#include "vfs/fs_listing.hpp"
#include "http_client/redact.hpp"
#include "kit/logging/logging.hpp"
#include "tavrin.pb.h"
#include "kit/clock.hpp"
#include "kit/runtime.hpp"
#include "kit/task_handle.hpp"

namespace cloudapi::grpc_server {

using accounts::QrLoginEvent;
using accounts::QrSignInRoutine;
using accounts::add_cloud_api;
using kit::ChannelReceiver;
using kit::ChannelSender;
using kit::ErrorKind;
using kit::Result;
using kit::Task;
using kit::TaskHandle;
using kit::VoidResult;
using kit::clock;
using kit::current_runtime;
using kit::fail;
using kit::make_channel;
using kit::spawn;
using kit::spawn_task;
using vfs::find_cloud_root_entry;

namespace {

using Kind = QrLoginEvent::Kind;

constexpr const char* kQrSignInTarget = "cloudapi::grpc_server::qr_sign_in";

bool is_final(Kind kind) { return kind == Kind::Error || kind == Kind::Done; }

// Hands the events on as stream items until the first final one.
Task<void> forward_events(ChannelReceiver<QrLoginEvent> events, StreamSender replies) {
    while (auto event = co_await events.receive()) {
        auto item = std::make_unique<tavrin::QrCodeLoginResult>();
        item->set_status(qr_login_status(event->kind));
        if (event->kind != Kind::Done) item->set_message(http_client::redact_text(event->text));
        StreamResult result(MessagePtr(std::move(item)));
        (void)co_await replies.send(std::move(result));
        if (is_final(event->kind)) co_return;
    }
}

// Passes the routine's events on, holding back its "done" for the task.
Task<void> relay_routine_events(ChannelReceiver<QrLoginEvent> from, ChannelSender<QrLoginEvent> to) {
    while (auto event = co_await from.receive()) {
        if (event->kind == Kind::Done) continue;
        // A client that is gone refuses the send; draining goes on so that
        // the routine never waits.
        (void)co_await to.send(std::move(*event));
    }
}

// Stops the sign-in once its call has ended: a scan confirmed after the
// client has gone must not add an account nobody is waiting for.
Task<void> stop_when_client_leaves(TaskHandle<Result<vfs::provider::SharedProvider>> signing, StreamSender replies) {
    while (!signing.is_finished()) {
        if (replies.is_closed()) {
            signing.abort();
            co_return;
        }
        co_await clock().sleep(kQrClientCheckInterval);
    }
}

Task<void> run_sign_in(QrSignInRoutine routine, ChannelSender<QrLoginEvent> events, StreamSender replies) {
    auto [routine_sender, routine_receiver] = make_channel<QrLoginEvent>(kQrLoginChannelCapacity);
    auto relay = spawn_task(current_runtime(), relay_routine_events(std::move(routine_receiver), events));
    auto signing = spawn_task(current_runtime(), routine(std::move(routine_sender)));
    auto watcher = spawn_task(current_runtime(), stop_when_client_leaves(signing, replies));
    auto ended = co_await signing.join();
    // The watcher holds a sender of the stream: it goes now, so that the
    // stream ends as soon as its last item is out.
    watcher.abort();
    // The routine's sender is gone with its frame; the relay ends once it
    // has passed on what is left, so the final event follows every other.
    co_await relay.join();
    if (replies.is_closed() || (!ended && ended.error().cancelled())) {
        TV_INFO(kQrSignInTarget, "qrcode login stopped, the client has gone");
        co_return;
    }
    Result<vfs::provider::SharedProvider> storage = fail(ErrorKind::GeneralFailure, "");
    if (ended) {
        storage = std::move(*ended);
    } else {
        storage = fail(ErrorKind::GeneralFailure, ended.error().message);
    }
    VoidResult outcome = fail(ErrorKind::GeneralFailure, "");
    if (storage) {
        outcome = co_await register_signed_in_storage(*storage);
    } else {
        outcome = fail(storage.error());
    }
    QrLoginEvent last;
    last.kind = outcome ? Kind::Done : Kind::Error;
    if (!outcome) last.text = outcome.error().display();
    (void)co_await events.send(std::move(last));
}

}  // namespace

std::int32_t qr_login_status(QrLoginEvent::Kind kind) {
    switch (kind) {
        case Kind::QrImageUrl: return 0;
        case Kind::QrText: return 1;
        case Kind::Status: return 2;
        case Kind::Done: return 3;
        case Kind::Error: return 4;
    }
    return 4;
}

Task<VoidResult> register_signed_in_storage(vfs::provider::SharedProvider storage) {
    std::string folder = co_await find_cloud_root_entry(storage);
    co_return co_await add_cloud_api(std::move(storage), std::move(folder), true);
}

Task<StreamCallResult> start_qr_sign_in(QrSignInRoutine routine) {
    auto [replies, reply] = make_reply_stream(kQrLoginChannelCapacity);
    auto [events, event_receiver] = make_channel<QrLoginEvent>(kQrLoginChannelCapacity);
    spawn(forward_events(std::move(event_receiver), replies));
    spawn(run_sign_in(std::move(routine), std::move(events), std::move(replies)));
    co_return std::move(reply);
}

}  // namespace cloudapi::grpc_server
