// HTTP/2 on one connection: moves bytes between the stream and the
// protocol state (Http2Connection) until either side ends, then waits for
// the handlers of its streams.
#pragma once

#include <boost/beast/core/flat_buffer.hpp>

#include "net/connection.hpp"
#include "kit/task.hpp"

namespace cloudapi::net {

using kit::Task;

// `buffer` holds bytes already read from the stream (the connection
// preface, perhaps more). Runs on the connection's worker.
template <class Stream>
Task<void> run_http2_session(Stream& stream, boost::beast::flat_buffer& buffer,
                             const ConnectionInfo& info, const SessionContext& context);

extern template Task<void> run_http2_session<PlainStream>(PlainStream&, boost::beast::flat_buffer&,
                                                          const ConnectionInfo&,
                                                          const SessionContext&);
extern template Task<void> run_http2_session<TlsStream>(TlsStream&, boost::beast::flat_buffer&,
                                                        const ConnectionInfo&,
                                                        const SessionContext&);

}  // namespace cloudapi::net
