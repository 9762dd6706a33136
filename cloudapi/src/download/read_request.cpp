/*
 * Builds each ReadRequest around its own one-slot channel, sends the reply into it, and renders a
 * request as text.
 */
#include "download/read_request.hpp"

#include <fmt/format.h>

namespace cloudapi {

namespace {

std::pair<ChannelSender<ByteBuffer>, ChannelReceiver<ByteBuffer>> reply_channel() {
    return make_channel<ByteBuffer>(1);
}

}  // namespace

// Delegation lets one reply_channel() call supply both ends, so that what answer() sends through
// reply arrives at this request's own receiver.
ReadRequest::ReadRequest(std::uint64_t start_, std::uint64_t size_, std::uint64_t sessionid_)
    : ReadRequest(start_, size_, sessionid_, reply_channel()) {}

ReadRequest::ReadRequest(std::uint64_t start_, std::uint64_t size_, std::uint64_t sessionid_,
                         std::pair<ChannelSender<ByteBuffer>, ChannelReceiver<ByteBuffer>> channel)
    : start(start_),
      size(size_),
      sessionid(sessionid_),
      reply(std::move(channel.first)),
      receiver(std::move(channel.second)) {}

void ReadRequest::answer(ByteBuffer bytes) const { reply.try_send(bytes); }

std::string fmt_read_request(const ReadRequest& request) {
    // Read once, so the test and the dereference see the same id even if a thread takes the
    // request meanwhile.
    const auto id = request.downloaderid.get();
    return fmt::format("start:{} size:{} sessionid:{} downloaderid:{}", request.start, request.size,
                       request.sessionid, id ? fmt::format("Some({})", *id) : std::string("None"));
}

}  // namespace cloudapi
