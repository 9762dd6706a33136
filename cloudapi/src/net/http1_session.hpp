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

extern template Task<void> run_http1_session<PlainStream>(PlainStream&, boost::beast::flat_buffer&,
                                                          const ConnectionInfo&,
                                                          const SessionContext&);
extern template Task<void> run_http1_session<TlsStream>(TlsStream&, boost::beast::flat_buffer&,
                                                        const ConnectionInfo&,
                                                        const SessionContext&);

}  // namespace cloudapi::net
