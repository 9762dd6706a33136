/*
 * Keeps process-wide state in function-local statics, each built on first use, so no caller can
 * reach one before it is initialised. Values that can be replaced sit in a holder that hands out
 * copies under a shared lock, while the stop flag is a lone atomic. The forced version and the
 * process id are fixed at their first call and read without a lock.
 */
#include "kit/globalvars.hpp"

#include <atomic>
#include <mutex>
#include <shared_mutex>

#include <unistd.h>

#include "kit/env_tunables.hpp"

namespace cloudapi::kit {

namespace {

template <class T>
class Guarded {
public:
    explicit Guarded(T value) : value_(std::move(value)) {}
    // Returns by value, so no reference to the guarded value outlives the lock.
    T get() const {
        std::shared_lock lock(mutex_);
        return value_;
    }
    void set(T value) {
        std::unique_lock lock(mutex_);
        value_ = std::move(value);
    }

private:
    mutable std::shared_mutex mutex_;
    T value_;
};

std::atomic<bool>& stop_requested() {
    static std::atomic<bool> flag{false};
    return flag;
}

Guarded<std::string>& version_string() {
    static Guarded<std::string> value{kDefaultVersion};
    return value;
}

Guarded<std::string>& build_time() {
    static Guarded<std::string> value{kLibraryBuildTime};
    return value;
}

Guarded<FileTime>& process_start_time() {
    // Unless set_process_start_time has run, the first get returns the moment of that call, and
    // later gets repeat it.
    static Guarded<FileTime> value{filetime_now()};
    return value;
}

Guarded<std::optional<std::uint32_t>>& child_process_id() {
    static Guarded<std::optional<std::uint32_t>> value{std::nullopt};
    return value;
}

Guarded<StartupStatus>& startup_status() {
    static Guarded<StartupStatus> value{StartupStatus{}};
    return value;
}

}  // namespace

// Acquire pairs with the release in request_stop: a thread that sees true also sees what the
// stopping thread wrote before.
bool is_stop_requested() { return stop_requested().load(std::memory_order_acquire); }

void request_stop() { stop_requested().store(true, std::memory_order_release); }

std::string get_version() { return version_string().get(); }
void set_version(std::string version) { version_string().set(std::move(version)); }
std::string get_build_time() { return build_time().get(); }
void set_build_time(std::string time) { build_time().set(std::move(time)); }

const std::string& forced_version() {
    static const std::string value = env_text("FORCED_VERSION").value_or(kDefaultVersion);
    return value;
}

FileTime get_process_start_time() { return process_start_time().get(); }
void set_process_start_time(FileTime time) { process_start_time().set(time); }

std::uint32_t current_process_id() {
    static const std::uint32_t pid = static_cast<std::uint32_t>(::getpid());
    return pid;
}

std::optional<std::uint32_t> get_child_process_id() { return child_process_id().get(); }
void set_child_process_id(std::uint32_t pid) { child_process_id().set(pid); }

StartupStatus get_startup_status() { return startup_status().get(); }

void set_startup_status(bool ready, bool failed, std::optional<std::string> message) {
    // All three fields change under one lock, so a reader never sees a new flag with an old
    // message.
    startup_status().set(StartupStatus{std::move(message), ready, failed});
}

}  // namespace cloudapi::kit
