/*
 * Empties the downloader table in two passes, collecting first and stopping afterwards, then waits
 * for the download threads to end.
 */
#include "support/left_downloads.hpp"

#include <chrono>
#include <utility>
#include <vector>

#include "support/eventually.hpp"
#include "transfers/download/download_thread.hpp"
#include "transfers/download/downloader_table.hpp"

namespace cloudapi::testing {

using cloudapi::kit::VPath;
using cloudapi::transfers::download::DownloaderPtr;
using cloudapi::transfers::download::downloaders;
using cloudapi::transfers::download::live_download_threads;
using cloudapi::transfers::download::stop_downloader;

std::size_t stop_left_downloads() {
    // Holds copies of the pointers, so entries are removed after for_each has returned, not from
    // inside its callback.
    std::vector<std::pair<VPath, DownloaderPtr>> registered;
    downloaders().for_each([&](const VPath& path, const DownloaderPtr& downloader) {
        registered.emplace_back(path, downloader);
    });
    for (auto& [path, downloader] : registered) {
        stop_downloader(*downloader);
        downloaders().remove_if_same(path, downloader);
    }
    eventually([] { return live_download_threads() == 0; }, std::chrono::seconds(30));
    // Counted afresh, so a wait that ran out shows as a nonzero result.
    return live_download_threads();
}

}  // namespace cloudapi::testing
