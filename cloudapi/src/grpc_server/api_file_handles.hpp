// The file handles that API clients opened (CreateFile) and when each was
// last used. A client that goes away without closing its handle would keep
// the file open and its upload unqueued for the life of the process: a
// handle left idle longer than the limit is closed as CloseFile would, so
// what was written still goes to its storage. Handles that a mounted drive
// opened are never listed here, so never closed by this.
//
// Every open handle holds a descriptor of the process, so their number is
// capped per token and in all, well below the descriptor limit: one token
// holder cannot take the descriptors that file streams, listings and new
// connections need.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "kit/core_error.hpp"
#include "kit/clock.hpp"
#include "kit/task.hpp"

namespace cloudapi::grpc_server {

using kit::Clock;
using kit::Task;
using kit::VoidResult;

// The idle limit: TAVRIN_API_FILE_IDLE_SECS, 600 s when unset or 0.
std::chrono::seconds api_file_idle_limit();

struct ApiFileCaps {
    std::size_t per_owner = 0;
    std::size_t total = 0;
};

// The caps of the process: 512 handles per token and 2,048 in all, lowered
// to an eighth and a quarter of the soft RLIMIT_NOFILE when that is small.
ApiFileCaps api_file_caps();

// Whose handle it is: a digest of the bearer token of the call's
// "authorization" metadata (empty without one).
std::string api_file_owner(std::string_view authorization);

class ApiFileHandles {
public:
    ApiFileHandles(std::chrono::milliseconds idle_limit, ApiFileCaps caps);
    ApiFileHandles(const ApiFileHandles&) = delete;
    ApiFileHandles& operator=(const ApiFileHandles&) = delete;

    // Keeps room for one more handle of `owner`; false when the owner or
    // the process is at its cap. Each reservation ends in opened() or
    // unreserve().
    bool reserve(const std::string& owner);
    void unreserve(const std::string& owner);
    // A handle the API opened on a reservation of `owner`; starts the sweep
    // when none runs.
    void opened(std::uint64_t fh, const std::string& owner);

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
        std::string owner;
    };

    Task<void> sweep();
    // Under lock_: one handle or reservation of `owner` fewer.
    void release(const std::string& owner);

    const std::chrono::milliseconds idle_limit_;
    const ApiFileCaps caps_;
    std::mutex lock_;
    // Open handles and reservations, per owner and in all.
    std::unordered_map<std::string, std::size_t> held_;
    std::size_t held_total_ = 0;
    std::unordered_map<std::uint64_t, Slot> slots_;
    bool sweeping_ = false;
};

// The process-wide list, with the limit of api_file_idle_limit() and the
// caps of api_file_caps().
ApiFileHandles& api_file_handles();

}  // namespace cloudapi::grpc_server
