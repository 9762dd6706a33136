/*
 * Holds the one installed hand-off behind a mutex, so that threads can set and fetch it at the
 * same time.
 */
#include "transfers/queue/upload_hand_off.hpp"

#include <mutex>
#include <utility>

namespace cloudapi::transfers::queue {

namespace {

struct HandOffSlot {
    std::mutex mutex;
    std::shared_ptr<UploadHandOff> hand_off;
};

HandOffSlot& hand_off_slot() {
    static HandOffSlot slot;
    return slot;
}

}  // namespace

std::shared_ptr<UploadHandOff> get_upload_hand_off() {
    auto& slot = hand_off_slot();
    std::lock_guard lock(slot.mutex);
    // The returned copy shares ownership, so a caller's hand-off outlives a later replacement.
    return slot.hand_off;
}

void set_upload_hand_off(std::shared_ptr<UploadHandOff> hand_off) {
    auto& slot = hand_off_slot();
    std::lock_guard lock(slot.mutex);
    slot.hand_off = std::move(hand_off);
}

}  // namespace cloudapi::transfers::queue
