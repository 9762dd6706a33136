// A change listener for tests: keeps every event it is given, in order,
// and registers itself with the process-wide file system for its lifetime.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "vfs/change_events.hpp"
#include "vfs/virtual_file_system.hpp"

namespace cloudapi::testing {

using cloudapi::kit::Task;
using cloudapi::vfs::ChangeEvent;
using cloudapi::vfs::ChangeListener;
using cloudapi::vfs::get_file_system;
using cloudapi::vfs::set_change_listener;

class RecordingChangeListener : public ChangeListener {
public:
    Task<void> on_change(ChangeEvent event, bool notify_drives) override {
        std::lock_guard lock(mutex_);
        events_.push_back(std::move(event));
        flags_.push_back(notify_drives);
        co_return;
    }

    std::vector<ChangeEvent> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }
    std::vector<bool> flags() const {
        std::lock_guard lock(mutex_);
        return flags_;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        events_.clear();
        flags_.clear();
    }

private:
    mutable std::mutex mutex_;
    std::vector<ChangeEvent> events_;
    std::vector<bool> flags_;
};

// Registers a new recording listener and unregisters it when it goes.
class ScopedChangeRecorder {
public:
    ScopedChangeRecorder() : listener_(std::make_shared<RecordingChangeListener>()) {
        set_change_listener(*get_file_system(), listener_);
    }
    ~ScopedChangeRecorder() { set_change_listener(*get_file_system(), nullptr); }
    ScopedChangeRecorder(const ScopedChangeRecorder&) = delete;
    ScopedChangeRecorder& operator=(const ScopedChangeRecorder&) = delete;

    RecordingChangeListener& operator*() const { return *listener_; }
    RecordingChangeListener* operator->() const { return listener_.get(); }

private:
    std::shared_ptr<RecordingChangeListener> listener_;
};

}  // namespace cloudapi::testing
