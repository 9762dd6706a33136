// Queuing many small uploads: what writing the upload store "tavrin.db" on
// every queued task costs beside leaving it to a write every 10 s.
//
// Each upload is what a close of a small written file does before its upload
// is queued: a 4 KiB temporary file is written and attached to a new entry,
// then the task is queued. Four runs of 10,000 uploads each, on a fresh store:
//   every 10 s    the reference: queuing only marks the store; the store is
//                 written when 10 s have passed since the last write, as the
//                 scheduler's periodic write did
//   1 writer      each queuing waits until the file holds its record (one
//                 copy at a time, as `cp -r` into a mount)
//   16 writers    the same with 16 queuings under way at once
//   no waiting    each queuing starts the write and goes on (a caller that
//                 does not await it)
// For each: the time, the number of writes of the store, and the time against
// the reference (goal: at most 1.5x).
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "storages/apilocalfile.hpp"
#include "vfs/provider/cloud_api_registry.hpp"
#include "vfs/entry/entry.hpp"
#include "vfs/entry/names.hpp"
#include "vfs/local_tmp_file.hpp"
#include "settings/system_settings.hpp"
#include "transfers/queue/add_upload.hpp"
#include "transfers/queue/transfer_queue.hpp"
#include "kit/runtime.hpp"
#include "storages/file_tree_links.hpp"

namespace fs = std::filesystem;
using namespace cloudapi;

namespace {

using cloudapi::kit::Task;
using cloudapi::kit::block_on;
using cloudapi::kit::main_runtime;
using cloudapi::settings::SystemSettings;
using cloudapi::settings::update_system_settings;
using cloudapi::transfers::queue::TransferManager;
using cloudapi::transfers::queue::add_upload_task;
using cloudapi::transfers::queue::add_upload_task_and_save;
using cloudapi::vfs::new_local_tmp_file;
using cloudapi::vfs::entry::Entry;
using cloudapi::vfs::entry::EntryAttr;
using cloudapi::vfs::entry::EntryPtr;
using cloudapi::vfs::entry::FileType;
using cloudapi::vfs::entry::new_uuid_text;
using cloudapi::vfs::fs::ProcessInfo;
using cloudapi::vfs::provider::cloud_api_registry;

// UPLOAD_QUEUE_BENCH_UPLOADS changes the count (for profiling).
int kUploads = 10000;
constexpr std::size_t kFileSize = 4096;
constexpr auto kPeriodicWrite = std::chrono::seconds(10);

struct Place {
    fs::path base;
    std::shared_ptr<cloudapi::storages::LocalFsAPI> storage;
    EntryPtr folder;
};

// A written file as a close leaves it: its content in a new temporary file
// attached to a new entry of the destination folder.
Task<EntryPtr> written_file(const Place& place, int index) {
    const fs::path temp = place.base / "temp" / new_uuid_text();
    {
        std::ofstream out(temp, std::ios::binary);
        const std::string content(kFileSize, static_cast<char>('a' + index % 26));
        out << content;
    }
    auto local = co_await cloudapi::storages::get_local_fs_api()->load_tmp_local_file(temp.string());
    if (!local) {
        std::fprintf(stderr, "load_tmp_local_file: %s\n", local.error().display().c_str());
        std::exit(1);
    }
    auto entry = std::make_shared<Entry>(Entry::make(
        EntryAttr::make(temp.string(), "f" + std::to_string(index) + ".bin", FileType::RegularFile),
        *place.storage));
    entry->set_local_entry(new_local_tmp_file(*local, {{0, kFileSize - 1}}, std::nullopt));
    entry->set_parent(*place.folder);
    co_return entry;
}

Place fresh_place(const fs::path& root, const std::string& name) {
    Place place;
    place.base = root / name;
    fs::remove_all(place.base);
    fs::create_directories(place.base / "temp");
    fs::create_directories(place.base / "dest");
    update_system_settings(
        [&](SystemSettings& settings) { settings.temp_file_location = place.base / "temp"; });
    place.storage = std::make_shared<cloudapi::storages::LocalFsAPI>(place.base.string());
    cloud_api_registry().insert(place.storage, "/" + name);
    place.folder = std::make_shared<Entry>(Entry::make(
        EntryAttr::make((place.base / "dest").string(), "dest", FileType::Directory), *place.storage));
    return place;
}

struct Outcome {
    double seconds = 0;
    std::uint64_t writes = 0;
};

using Clock = std::chrono::steady_clock;

Outcome every_ten_seconds(const Place& place) {
    TransferManager manager(place.base / "tavrin.db");
    manager.set_save_each_change(false);
    const auto start = Clock::now();
    auto last_write = start;
    for (int i = 0; i < kUploads; ++i) {
        add_upload_task(manager, block_on(written_file(place, i)), ProcessInfo{}, false);
        if (Clock::now() - last_write >= kPeriodicWrite) {
            (void)manager.dump_upload_db();
            last_write = Clock::now();
        }
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return {seconds, manager.dump_count()};
}

Task<void> queue_range(TransferManager& manager, const Place& place, int from, int to,
                       std::shared_ptr<std::atomic<int>> left) {
    for (int i = from; i < to; ++i) {
        auto entry = co_await written_file(place, i);
        co_await add_upload_task_and_save(manager, std::move(entry), ProcessInfo{}, false);
    }
    left->fetch_sub(1);
}

Outcome writers(const Place& place, int count) {
    TransferManager manager(place.base / "tavrin.db");
    const auto start = Clock::now();
    auto left = std::make_shared<std::atomic<int>>(count);
    const int share = kUploads / count;
    for (int w = 0; w < count; ++w) {
        const int from = w * share;
        const int to = w + 1 == count ? kUploads : from + share;
        main_runtime().spawn(queue_range(manager, place, from, to, left));
    }
    while (left->load() != 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return {seconds, manager.dump_count()};
}

Outcome without_waiting(const Place& place) {
    TransferManager manager(place.base / "tavrin.db");
    const auto start = Clock::now();
    for (int i = 0; i < kUploads; ++i)
        add_upload_task(manager, block_on(written_file(place, i)), ProcessInfo{}, false);
    const double queued = std::chrono::duration<double>(Clock::now() - start).count();
    // Until the last record is in the file too.
    (void)block_on(manager.save_changes());
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("  (no waiting: all queued after %.3f s)\n", queued);
    return {seconds, manager.dump_count()};
}

void report(const char* name, const Outcome& outcome, const Outcome& reference) {
    std::printf("%-14s %8.3f s %7llu writes %9.1f us/upload %6.2fx\n", name, outcome.seconds,
                static_cast<unsigned long long>(outcome.writes), outcome.seconds * 1e6 / kUploads,
                outcome.seconds / reference.seconds);
}

}  // namespace

int main() {
    cloudapi::storages::link_file_tree();
    if (const char* count = std::getenv("UPLOAD_QUEUE_BENCH_UPLOADS")) kUploads = std::atoi(count);
    const char* home = std::getenv("TAVRIN_HOME");
    const fs::path root = fs::path(home ? home : fs::temp_directory_path().string()) /
                          ("upload-queue-bench-" + std::to_string(::getpid()));
    std::printf("%d uploads of %zu bytes queued, store in %s\n", kUploads, kFileSize,
                root.string().c_str());
    const Outcome reference = every_ten_seconds(fresh_place(root, "periodic"));
    const Outcome one = writers(fresh_place(root, "one"), 1);
    const Outcome sixteen = writers(fresh_place(root, "sixteen"), 16);
    const Outcome background = without_waiting(fresh_place(root, "background"));
    std::printf("%-14s %10s %14s %19s %7s\n", "run", "time", "", "", "ratio");
    report("every 10 s", reference, reference);
    report("1 writer", one, reference);
    report("16 writers", sixteen, reference);
    report("no waiting", background, reference);
    std::error_code error;
    fs::remove_all(root, error);
    return 0;
}
