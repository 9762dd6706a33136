// One fetch of a download thread: opens the ranged reply (read-ahead only
// once the fetches for pending reads have opened theirs), checks once per
// thread that the server's file length is the Downloader's, stores the body
// piece by piece in the block buffers, answers every pending read a piece
// completes, and measures speeds that size the next fetches.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "transfers/download/assign.hpp"
#include "transfers/download/download_thread.hpp"
#include "kit/piece_buffer.hpp"
#include "kit/task.hpp"

namespace cloudapi::kit {
class Throttler;
}  // namespace cloudapi::kit

namespace cloudapi::transfers::download {

using kit::PieceBuffer;
using kit::Task;
using kit::Throttler;

struct Downloader;

enum class FetchEnd : std::uint8_t {
    // The thread goes on with its next pass.
    Continue,
    // The thread's task ends now (stop seen, or the file length differs).
    EndThread,
};

// Fetches the published range. Failures are kept in the thread's state and
// the Downloader's last error. A stop or an interrupt cuts the transfer in
// flight; so does a transfer that receives nothing for READ_FILE_TIMEOUT_SEC.
Task<FetchEnd> read_from_stream(DownloadThread& thread, FetchOrder order);

// The Downloader's ratio after a read-ahead fetch: the readers' speed (the
// read meter's rate) over the threads' total speed `dsmb`. None while the
// meter counts reads in a window it has not closed yet: it reports 0 for
// them, which measures nothing, and a ratio of 0 would cut the read length
// to the minimum while the readers read at full speed (the whole first
// second of every file). The ratio then stays as it is.
std::optional<double> readahead_ratio(const Throttler& read_meter, double dsmb);

// Stores [position, position + data.size()) in the Downloader's blocks and
// answers the pending reads that the blocks now hold. `data` is taken when
// it becomes a block of its own, else left to the caller (see store_chunk).
void store_and_answer(Downloader& downloader, std::uint64_t position, PieceBuffer& data,
                      const std::vector<std::uint64_t>& holders);

}  // namespace cloudapi::transfers::download
