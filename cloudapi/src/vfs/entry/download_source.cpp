/*
 * Keeps the process-wide pointer to the installed download source. It is stored with release and
 * loaded with acquire, so a thread that sees the pointer also sees the object behind it fully set
 * up.
 */
#include "vfs/entry/download_source.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace cloudapi::vfs::entry {

namespace {

std::atomic<DownloadSource*>& installed_source() {
    static std::atomic<DownloadSource*> source{nullptr};
    return source;
}

}  // namespace

DownloadSource& download_source() {
    DownloadSource* source = installed_source().load(std::memory_order_acquire);
    if (!source) {
        std::fputs("the download source was used before it was installed\n", stderr);
        std::abort();
    }
    return *source;
}

void set_download_source(DownloadSource& source) {
    installed_source().store(&source, std::memory_order_release);
}

}  // namespace cloudapi::vfs::entry
