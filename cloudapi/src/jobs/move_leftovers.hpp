// What a move between accounts may delete of its source once its copies
// have ended: only what arrived. An item is deleted when nothing at or
// below it was kept (a copy skipped because its name was taken, a copy that
// could not be queued, a folder that could not be listed or made); the
// folders above a kept item stay, and so does every item the walk never
// met.
#pragma once

#include <string>
#include <vector>

namespace cloudapi {

// The paths to delete, fewest first: the source alone when nothing was
// kept, else the walked items with nothing kept at or below them whose
// folder holds something kept. `walked` holds the paths the walk found
// below `source` (every item's folder before the item); `kept` the source
// paths that did not arrive. A kept path outside the source keeps all.
std::vector<std::string> removable_sources(const std::string& source,
                                           const std::vector<std::string>& walked,
                                           const std::vector<std::string>& kept);

}  // namespace cloudapi
