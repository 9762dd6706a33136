#include "change_events.hpp"

#include <memory>
#include <utility>

#include "util/cell.hpp"
#include "util/runtime.hpp"

namespace cloudapi {

namespace {

using SharedListener = std::shared_ptr<const ChangeListener>;

Cell<SharedListener>& listener_cell() {
    static Cell<SharedListener> cell;
    return cell;
}

Task<void> deliver(SharedListener listener, std::vector<ChangeEvent> batch, bool event_flag) {
    (*listener)(std::move(batch), event_flag);
    co_return;
}

}  // namespace

void set_change_listener(ChangeListener listener) {
    listener_cell().set(listener ? std::make_shared<const ChangeListener>(std::move(listener))
                                 : nullptr);
}

void send_change_event(ChangeEvent event, bool event_flag) {
    SharedListener listener = listener_cell().get();
    if (!listener) return;
    std::vector<ChangeEvent> batch;
    batch.push_back(std::move(event));
    spawn(deliver(std::move(listener), std::move(batch), event_flag));
}

}  // namespace cloudapi
