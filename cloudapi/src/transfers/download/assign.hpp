// How a download thread picks its next range: pending reads close to each
// other are fetched together, reads inside another busy thread's range are
// handed to that thread, and otherwise the thread reads ahead of the last
// range given out, sized by how fast the readers consume.
#pragma once

#include <cstdint>

#include "kit/core_error.hpp"
#include "transfers/download/download_thread.hpp"

namespace cloudapi::transfers::download {

using kit::Result;

// Pending reads closer than this are fetched in one range.
inline constexpr std::uint64_t kRequestGroupGap = 262144;

struct FetchOrder {
    std::uint64_t start = 0;
    std::uint64_t length = 0;
    // Idle, RequestingData or Readahead.
    ThreadState kind = ThreadState::Idle;
};

// The thread's next range, under the Downloader's assignment lock. NotFound
// when the thread has left the thread table. A range for pending reads
// (RequestingData) counts in the Downloader's opening_requests until its
// fetch has opened its reply.
Result<FetchOrder> assign_downloader(DownloadThread& thread);

// The thread's base read length scaled by the Downloader's ratio, within the
// thread's min and max read lengths (the max when they cross).
std::uint64_t get_read_length(const DownloadThread& thread);

}  // namespace cloudapi::transfers::download
