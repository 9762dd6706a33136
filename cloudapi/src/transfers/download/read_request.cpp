/*
 * Builds a read request around a channel that holds one value, and settles it by sending one
 * count: the bytes written, or 0 once a failure reason is stored.
 */
#include "transfers/download/read_request.hpp"

#include <fmt/format.h>

namespace cloudapi::transfers::download {

using kit::ChannelReceiver;
using kit::ChannelSender;
using kit::make_channel;
using vfs::entry::ReaderKind;

namespace {

std::pair<ChannelSender<std::uint64_t>, ChannelReceiver<std::uint64_t>> reply_channel() {
    return make_channel<std::uint64_t>(1);
}

}  // namespace

// The channel's two ends come as one pair but belong in two members, so this constructor makes the
// pair and delegates to the private one, which moves each half out.
ReadRequest::ReadRequest(std::uint64_t start_, std::uint64_t size_, std::uint64_t sessionid_,
                         std::uint8_t* dest_, ReaderKind reader_)
    : ReadRequest(start_, size_, sessionid_, dest_, reader_, reply_channel()) {}

ReadRequest::ReadRequest(std::uint64_t start_, std::uint64_t size_, std::uint64_t sessionid_,
                         std::uint8_t* dest_, ReaderKind reader_,
                         std::pair<ChannelSender<std::uint64_t>, ChannelReceiver<std::uint64_t>> channel)
    : start(start_),
      size(size_),
      sessionid(sessionid_),
      reader(reader_),
      dest(dest_),
      reply(std::move(channel.first)),
      receiver(std::move(channel.second)) {}

void ReadRequest::answer(std::uint64_t written) const { reply.try_send(written); }

// The reason is stored before the reply goes out, so that a reader woken by the 0 already finds it
// in failure().
void ReadRequest::fail(CoreError error) {
    failure_.set(std::move(error));
    answer(0);
}

std::string fmt_read_request(const ReadRequest& request) {
    const auto id = request.downloaderid.get();
    return fmt::format("start:{} size:{} sessionid:{} downloaderid:{}", request.start, request.size,
                       request.sessionid, id ? fmt::format("Some({})", *id) : std::string("None"));
}

}  // namespace cloudapi::transfers::download
