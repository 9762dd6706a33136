// One pending read of a Downloader: the range a reader waits for, the
// session it belongs to, who the reader is, the download thread it was
// given to, where its bytes go and the one-value channel that tells the
// reader they are there.
//
// The bytes are written straight into the reader's buffer by whoever takes
// the request out of the Downloader's list, under the list's lock, in the
// same step; a reader that leaves takes its requests out under that lock
// first, so its buffer is never written once it is gone.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "kit/cell.hpp"
#include "kit/channel.hpp"
#include "kit/core_error.hpp"
#include "vfs/entry/reader_kind.hpp"

namespace cloudapi::transfers::download {

using kit::Cell;
using kit::ChannelReceiver;
using kit::ChannelSender;
using kit::CoreError;
using vfs::entry::ReaderKind;

struct ReadRequest {
    // `dest` has room for `size` bytes.
    ReadRequest(std::uint64_t start, std::uint64_t size, std::uint64_t sessionid, std::uint8_t* dest,
                ReaderKind reader = ReaderKind::Own);

    const std::uint64_t start;
    const std::uint64_t size;
    const std::uint64_t sessionid;
    const ReaderKind reader;
    // The thread the request is assigned to; none until a thread takes it.
    Cell<std::optional<std::uint8_t>> downloaderid;
    std::uint8_t* const dest;
    // The reader's end: one reply, the count of bytes written to `dest`
    // (0: the Downloader stopped).
    ChannelSender<std::uint64_t> reply;
    // Taken by the waiting read only.
    ChannelReceiver<std::uint64_t> receiver;

    // Last byte wanted, inclusive (0 for an empty range at 0).
    std::uint64_t last() const { return start + size == 0 ? 0 : start + size - 1; }
    // Sends without waiting; a reply to a reader that left is dropped.
    void answer(std::uint64_t written) const;
    // Answers with no bytes and the reason the read ends with.
    void fail(CoreError error);
    // The reason given by fail, if any.
    std::optional<CoreError> failure() const { return failure_.get(); }

private:
    Cell<std::optional<CoreError>> failure_;

    ReadRequest(std::uint64_t start, std::uint64_t size, std::uint64_t sessionid, std::uint8_t* dest,
                ReaderKind reader,
                std::pair<ChannelSender<std::uint64_t>, ChannelReceiver<std::uint64_t>> channel);
};

using ReadRequestPtr = std::shared_ptr<ReadRequest>;

// "start:<start> size:<size> sessionid:<id> downloaderid:None|Some(<id>)"
std::string fmt_read_request(const ReadRequest& request);

}  // namespace cloudapi::transfers::download
