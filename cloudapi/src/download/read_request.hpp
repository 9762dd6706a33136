// One pending read of a Downloader: the range a reader waits for, the
// session it belongs to, the download thread it was given to, and the
// one-value channel on which the reader receives its bytes.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "util/cell.hpp"
#include "util/channel.hpp"

namespace cloudapi {

using ByteBuffer = std::vector<std::uint8_t>;

struct ReadRequest {
    ReadRequest(std::uint64_t start, std::uint64_t size, std::uint64_t sessionid);

    const std::uint64_t start;
    const std::uint64_t size;
    const std::uint64_t sessionid;
    // The thread the request is assigned to; none until a thread takes it.
    Cell<std::optional<std::uint8_t>> downloaderid;
    // The reader's end: one reply, its bytes (empty: the Downloader stopped).
    ChannelSender<ByteBuffer> reply;
    // Taken by the waiting read only.
    ChannelReceiver<ByteBuffer> receiver;

    // Last byte wanted, inclusive (0 for an empty range at 0).
    std::uint64_t last() const { return start + size == 0 ? 0 : start + size - 1; }
    // Sends without waiting; a reply to a reader that left is dropped.
    void answer(ByteBuffer bytes) const;

private:
    ReadRequest(std::uint64_t start, std::uint64_t size, std::uint64_t sessionid,
                std::pair<ChannelSender<ByteBuffer>, ChannelReceiver<ByteBuffer>> channel);
};

using ReadRequestPtr = std::shared_ptr<ReadRequest>;

// "start:<start> size:<size> sessionid:<id> downloaderid:None|Some(<id>)"
std::string fmt_read_request(const ReadRequest& request);

}  // namespace cloudapi
