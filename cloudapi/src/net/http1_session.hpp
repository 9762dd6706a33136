// HTTP/1.1 on one connection: reads requests one after the other (keep-alive)
// and runs the handler for each, streaming both bodies.
#pragma once

#include <boost/beast/core/flat_buffer.hpp>

#include "net/connection.hpp"
#include "kit/task.hpp"

namespace cloudapi::net {

using kit::Task;

// Serves requests until the connection ends or a response forbids another.
// `buffer` holds bytes already read from the stream. Runs on the
// connection's worker; the handler runs there too.
template <class Stream>
Task<void> run_http1_session(Stream& stream, boost::beast::flat_buffer& buffer,
                             const ConnectionInfo& info, const SessionContext& context);

// Ends a connection politely: TLS close_notify, or a half-close followed by
// discarding what the peer still sends (so that it reads our last response
// instead of a reset), bounded in bytes (8 MiB) and time (5 s). `peer_done`: the end of the peer's
// stream has been read already, so there is nothing left to discard.
template <class Stream>
Task<void> close_gracefully(Stream& stream, bool peer_done = false);

extern template Task<void> run_http1_session<PlainStream>(PlainStream&, boost::beast::flat_buffer&,
                                                          const ConnectionInfo&,
                                                          const SessionContext&);
extern template Task<void> run_http1_session<TlsStream>(TlsStream&, boost::beast::flat_buffer&,
                                                        const ConnectionInfo&,
                                                        const SessionContext&);
extern template Task<void> close_gracefully<PlainStream>(PlainStream&, bool);
extern template Task<void> close_gracefully<TlsStream>(TlsStream&, bool);

}  // namespace cloudapi::net
