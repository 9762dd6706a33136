// A directory cache database as an earlier run of the service left it, for
// tests that start the real executable with listings it cannot fetch.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "vfs/entry/entry.hpp"

namespace cloudapi::testing {

using cloudapi::vfs::entry::EntryData;

// Writes `rows` as the cached listing of `folder` into the database of the
// data folder `home` (creating it), each row's parent set to the folder's
// cached item; the folders in `empty_listings` get cached empty listings.
// A failure fails the running test.
void seed_cached_listing(const std::filesystem::path& home, const std::string& folder,
                         std::vector<EntryData> rows, const std::vector<std::string>& empty_listings = {});

}  // namespace cloudapi::testing
