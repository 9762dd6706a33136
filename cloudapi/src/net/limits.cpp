/*
 * Turns environment variables and the process's resource limits into the numbers a listener
 * enforces. limits_from_environment() fills a Limits in which 0 for either connection cap means
 * "derive it"; connection_cap() and connection_cap_per_address() resolve that 0 when called, from
 * the descriptor limit and usable memory of that moment.
 */
#include "net/limits.hpp"

#include <algorithm>
#include <cstdint>
#include <string_view>

#include <sys/resource.h>

#include "kit/env_tunables.hpp"
#include "kit/usable_memory.hpp"

namespace cloudapi::net {

using kit::env_unsigned;

namespace {

void tune_timeout(std::chrono::milliseconds& value, std::string_view name) {
    // 0 keeps the default, so it cannot switch a time-out off; large values are cut to INT32_MAX
    // ms, about 24 days.
    auto ms = env_unsigned<std::uint64_t>(name, 0);
    if (ms > 0) value = std::chrono::milliseconds(static_cast<std::int64_t>(std::min<std::uint64_t>(ms, INT32_MAX)));
}

void tune_kib(std::size_t& value, std::string_view name) {
    auto kib = env_unsigned<std::uint64_t>(name, 0);
    if (kib > 0) value = static_cast<std::size_t>(std::min<std::uint64_t>(kib, UINT32_MAX)) * 1024;
}

}  // namespace

std::size_t connection_cap_for(std::optional<std::uint64_t> open_files, std::optional<std::uint64_t> memory_bytes) {
    constexpr std::uint64_t kFloor = 16;
    std::uint64_t cap = UINT64_MAX;
    if (open_files) cap = std::min(cap, *open_files / 4);
    if (memory_bytes) cap = std::min(cap, *memory_bytes / kConnectionMemoryBudget);
    // With neither limit known there is no cap. Otherwise 1024 files and 1 GiB give min(256, 128)
    // = 128, while 40 files give 10, raised to 16.
    if (cap == UINT64_MAX || cap >= SIZE_MAX) return SIZE_MAX;
    return static_cast<std::size_t>(std::max(kFloor, cap));
}

std::size_t connection_cap(const Limits& limits) {
    if (limits.max_connections > 0) return limits.max_connections;
    rlimit files{};
    std::optional<std::uint64_t> open_files;
    // A failed call or an unlimited soft limit leaves memory alone to set the cap.
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY) open_files = files.rlim_cur;
    return connection_cap_for(open_files, kit::usable_memory_bytes());
}

std::size_t connection_cap_per_address(const Limits& limits) {
    const std::size_t cap = connection_cap(limits);
    if (limits.max_connections_per_address > 0) return std::min(cap, limits.max_connections_per_address);
    if (cap == SIZE_MAX) return SIZE_MAX;
    constexpr std::size_t kLocalRoom = 128;
    // A cap of 2000 gives 500, 256 gives max(64, 128) = 128, and 40 gives 40.
    return std::max(cap / 4, std::min(cap, kLocalRoom));
}

Limits limits_from_environment() {
    Limits limits;
    tune_timeout(limits.handshake_timeout, "TAVRIN_HTTP_HANDSHAKE_TIMEOUT_MS");
    tune_timeout(limits.header_timeout, "TAVRIN_HTTP_HEADER_TIMEOUT_MS");
    tune_timeout(limits.body_timeout, "TAVRIN_HTTP_BODY_TIMEOUT_MS");
    tune_timeout(limits.body_grace, "TAVRIN_HTTP_BODY_GRACE_MS");
    tune_timeout(limits.idle_timeout, "TAVRIN_HTTP_IDLE_TIMEOUT_MS");
    tune_timeout(limits.http2_idle_timeout, "TAVRIN_HTTP2_IDLE_TIMEOUT_MS");
    tune_kib(limits.stream_send_buffer, "TAVRIN_HTTP2_STREAM_SEND_BUFFER_KB");
    tune_kib(limits.connection_send_buffer, "TAVRIN_HTTP2_CONNECTION_SEND_BUFFER_KB");
    limits.max_connections = env_unsigned<std::size_t>("TAVRIN_HTTP_MAX_CONNECTIONS", 0);
    limits.max_connections_per_address = env_unsigned<std::size_t>("TAVRIN_HTTP_MAX_CONNECTIONS_PER_ADDRESS", 0);
    return limits;
}

}  // namespace cloudapi::net
