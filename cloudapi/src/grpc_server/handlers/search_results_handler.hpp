// GetSearchResults: a search under a folder through that folder's storage.
// The query lives in a search folder "[Search]<query>" below the searched
// folder, made on first use and kept in memory only; listing it runs the
// search. The results come as a reply stream.
#pragma once

#include <string_view>

#include "grpc_server/service.hpp"
#include "kit/task.hpp"

namespace cloudapi::grpc_server::handlers {

using kit::Task;

Task<StreamCallResult> get_search_results(CallRequest call);

// Whether a result's name passes the filter of a search that is not fuzzy:
// the query as a contiguous part of the name, ASCII letters compared
// without case, every other character exactly. An empty query passes all.
bool name_matches_query(std::string_view name, std::string_view query);

}  // namespace cloudapi::grpc_server::handlers
