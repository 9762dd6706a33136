#include "grpc_server/qr_sign_in.hpp"

#include <memory>
#include <utility>

#include "account/account_registration.hpp"
#include "fs_listing.hpp"
#include "tavrin.pb.h"
#include "util/runtime.hpp"

namespace cloudapi::grpc_server {

namespace {

using Kind = QrLoginEvent::Kind;

bool is_final(Kind kind) { return kind == Kind::Error || kind == Kind::Done; }

// Hands the events on as stream items until the first final one.
Task<void> forward_events(ChannelReceiver<QrLoginEvent> events, StreamSender replies) {
    while (auto event = co_await events.receive()) {
        auto item = std::make_unique<tavrin::QrCodeLoginResult>();
        item->set_status(qr_login_status(event->kind));
        if (event->kind != Kind::Done) item->set_message(event->text);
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

Task<void> run_sign_in(QrSignInRoutine routine, ChannelSender<QrLoginEvent> events) {
    auto [routine_sender, routine_receiver] = make_channel<QrLoginEvent>(kQrLoginChannelCapacity);
    auto relay = spawn_task(current_runtime(), relay_routine_events(std::move(routine_receiver), events));
    auto storage = co_await routine(std::move(routine_sender));
    // The routine's sender is gone with its frame; the relay ends once it
    // has passed on what is left, so the final event follows every other.
    co_await relay.join();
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

Task<VoidResult> register_signed_in_storage(api::SharedProvider storage) {
    std::string folder = co_await find_cloud_root_entry(storage);
    co_return co_await add_cloud_api(std::move(storage), std::move(folder), true);
}

Task<StreamCallResult> start_qr_sign_in(QrSignInRoutine routine) {
    auto [replies, reply] = make_reply_stream(kQrLoginChannelCapacity);
    auto [events, event_receiver] = make_channel<QrLoginEvent>(kQrLoginChannelCapacity);
    spawn(forward_events(std::move(event_receiver), std::move(replies)));
    spawn(run_sign_in(std::move(routine), std::move(events)));
    co_return std::move(reply);
}

}  // namespace cloudapi::grpc_server
