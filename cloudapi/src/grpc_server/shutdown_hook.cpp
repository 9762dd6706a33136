/*
 * Keeps one process-wide shutdown function, which set_shutdown_hook replaces and shutdown_hook
 * hands out as a copy.
 */
#include "grpc_server/shutdown_hook.hpp"

#include <memory>
#include <utility>

#include "kit/cell.hpp"

namespace cloudapi::grpc_server {

using kit::Cell;

namespace {

// A function-local static is built on first use, so callers do not depend on the initialisation
// order of globals.
Cell<std::shared_ptr<const ShutdownHook>>& hook_cell() {
    static Cell<std::shared_ptr<const ShutdownHook>> cell;
    return cell;
}

}  // namespace

// An empty function is stored as null, which clears the hook.
void set_shutdown_hook(ShutdownHook hook) {
    hook_cell().set(hook ? std::make_shared<const ShutdownHook>(std::move(hook)) : nullptr);
}

// The shared pointer keeps the hook alive while it is copied, even if another one is set
// meanwhile.
ShutdownHook shutdown_hook() {
    const auto hook = hook_cell().get();
    return hook ? *hook : ShutdownHook{};
}

}  // namespace cloudapi::grpc_server
