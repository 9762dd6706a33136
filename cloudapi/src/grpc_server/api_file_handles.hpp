// The file handles that API clients opened (CreateFile) and when each was
// last used. A client that goes away without closing its handle would keep
// the file open and its upload unqueued for the life of the process: a
// handle left idle longer than the limit is closed as CloseFile would, so
// what was written still goes to its storage. Handles that a mounted drive
// opened are never listed here, so never closed by this.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "kit/core_error.hpp"
#include "kit/clock.hpp"
#include "kit/task.hpp"

namespace cloudapi::grpc_server {

// The idle limit: TAVRIN_API_FILE_IDLE_SECS, 600 s when unset or 0.
std::chrono::seconds api_file_idle_limit();

class ApiFileHandles {
public:
    explicit ApiFileHandles(std::chrono::milliseconds idle_limit);
    ApiFileHandles(const ApiFileHandles&) = delete;
    ApiFileHandles& operator=(const ApiFileHandles&) = delete;

    // A handle the API opened; starts the sweep when none runs.
    void opened(std::uint64_t fh);

    // While a Use lives its handle counts as busy, never idle; its end
    // starts the idle time anew. Handles not opened by the API are left
    // alone.
    class Use {
    public:
        Use(ApiFileHandles& handles, std::uint64_t fh);
        Use(const Use&) = delete;
        Use& operator=(const Use&) = delete;
        ~Use();

    private:
        ApiFileHandles& handles_;
        std::uint64_t fh_;
    };

    // Closes a handle through the file system (close code as
    // close_file_handle takes it) and forgets it.
    Task<VoidResult> close(std::uint64_t fh, std::uint32_t upload_now_code);

    // Takes out the handles idle beyond the limit at `now`.
    std::vector<std::uint64_t> take_idle(Clock::SteadyTime now);

private:
    struct Slot {
        Clock::SteadyTime last_used;
        unsigned busy = 0;
    };

    Task<void> sweep();

    const std::chrono::milliseconds idle_limit_;
    std::mutex lock_;
    std::unordered_map<std::uint64_t, Slot> slots_;
    bool sweeping_ = false;
};

// The process-wide list, with the limit of api_file_idle_limit().
ApiFileHandles& api_file_handles();

}  // namespace cloudapi::grpc_server
