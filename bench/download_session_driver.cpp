// Reads through download sessions, for bench/download_session.sh, which
// serves files with nginx, names them in TAVRIN_BENCH_DOWNLOAD_URL (one
// 2 GiB file) and TAVRIN_BENCH_DOWNLOAD_URLS (space-separated, read by
// concurrent readers) and compares the results with curl's. Reports the
// throughput (bytes_per_second), the time to the first 128 KiB
// (first_byte_ms) and the peak resident memory (peak_rss_mib). The
// concurrent readers close their files when done, as a mounted drive does,
// and leave their downloads to the reaper; their run also reports the
// resident memory before they start (idle_rss_mib) and how it falls over
// the 10 s after they stop (rss_after_<n>s_mib, back_to_idle_s: the first
// second at which it was within 16 MiB of the idle figure, -1 for never).
// TAVRIN_BENCH_POOL_MB sets the storage's max_buffer_pool_size_mb (128 by
// default), to show what the block caches cost.
// The process starts as the service does (mapping its code in the
// background and start_downloader_tasks) and reads at once;
// with TAVRIN_BENCH_COLD set it skips that, so that the first read also
// starts the HTTP client's engine.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "vfs/provider/api.hpp"
#include "vfs/provider/cloud_api_registry.hpp"
#include "transfers/download/reaper.hpp"
#include "transfers/download/downloader_table.hpp"
#include "vfs/entry/entry.hpp"
#include "vfs/entry/attached.hpp"
#include "http_client/http_client.hpp"
#include "kit/code_pages.hpp"
#include "kit/runtime.hpp"
#include "storages/file_tree_links.hpp"

namespace {

using cloudapi::http_client::HttpRequest;
using cloudapi::kit::Result;
using cloudapi::kit::Task;
using cloudapi::kit::VPath;
using cloudapi::kit::VoidResult;
using cloudapi::kit::block_on;
using cloudapi::kit::main_runtime;
using cloudapi::transfers::download::downloaders;
using cloudapi::transfers::download::lazy_read_to;
using cloudapi::transfers::download::stop_downloader;
using cloudapi::vfs::entry::Entry;
using cloudapi::vfs::entry::EntryAttr;
using cloudapi::vfs::entry::EntryPtr;
using cloudapi::vfs::entry::FileType;
using cloudapi::vfs::entry::release_downloader;
using cloudapi::vfs::provider::CloudAPIDownloaderConfig;
using cloudapi::vfs::provider::cloud_api_registry;

using namespace cloudapi;

constexpr std::uint64_t kReadSize = 128 * 1024;

// A storage read over HTTP whose every file is the URL in its id.
class UrlStorage final : public cloudapi::vfs::provider::CloudProvider {
public:
    std::string debug_text() const override { return "UrlStorage"; }
    std::unique_ptr<cloudapi::vfs::provider::CloudProvider> clone_box() const override { return std::make_unique<UrlStorage>(); }
    std::string api_name() const override { return "BenchUrl"; }
    std::string api_user() const override { return "bench"; }
    std::string user_name() const override { return "bench"; }
    std::string root_id() const override { return "0"; }
    std::uint8_t storage_kind() const override { return 1; }
    std::uint8_t hash_kind() const override { return 3; }
    Task<VoidResult> delete_entry(const Entry&, bool) override { co_return VoidResult{}; }
    Task<VoidResult> delete_by_id(std::string, bool) override { co_return VoidResult{}; }
    Task<Result<cloudapi::vfs::provider::EntryList>> get_subfiles(const Entry&) override { co_return cloudapi::vfs::provider::EntryList{}; }
    Task<Result<cloudapi::vfs::provider::DownloadUrl>> get_download_url(const Entry& entry) override {
        co_return cloudapi::vfs::provider::DownloadUrl{entry.get_attr().id, {}, std::nullopt};
    }
    CloudAPIDownloaderConfig downloader_config() const override {
        CloudAPIDownloaderConfig config;
        if (const char* pool = std::getenv("TAVRIN_BENCH_POOL_MB")) config.max_buffer_pool_size_mb = std::stoull(pool);
        return config;
    }
};

std::shared_ptr<UrlStorage> storage() {
    static const auto made = [] {
        auto s = std::make_shared<UrlStorage>();
        cloud_api_registry().insert(s, "bench");
        return s;
    }();
    return made;
}

// A file of the storage from "<url>#<size>" (the script gives the size).
EntryPtr file_of(const std::string& source, int n) {
    const auto hash = source.rfind('#');
    EntryAttr attr = EntryAttr::make(source.substr(0, hash), "file" + std::to_string(n) + ".bin",
                                     FileType::RegularFile);
    attr.size = std::stoull(source.substr(hash + 1));
    // Downloaders are keyed by path: each file sits in a folder of the root.
    static const Entry root = Entry::make(EntryAttr::make("0", "/", FileType::Directory), *storage());
    auto file = std::make_shared<Entry>(Entry::make(std::move(attr), *storage()));
    file->set_parent(root);
    return file;
}

struct ReadOutcome {
    std::uint64_t bytes = 0;
    double first_ms = 0;
    std::string error;
};

// Reads the file in order into one buffer, as an application reading it
// with read(2) does; the buffer is ready before the clock starts.
// A reader that closes its file leaves its download to the reaper, as a
// mounted drive's close does; otherwise the download is stopped at once.
Task<ReadOutcome> read_all(EntryPtr file, bool close_only) {
    ReadOutcome out;
    std::vector<std::uint8_t> buffer(kReadSize);
    const auto began = std::chrono::steady_clock::now();
    const std::uint64_t size = file->get_size();
    for (std::uint64_t at = 0; at < size; at += kReadSize) {
        auto got = co_await lazy_read_to(*file, 1, at, buffer);
        if (!got) {
            out.error = got.error().display();
            co_return out;
        }
        if (at == 0) {
            out.first_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began).count();
        }
        if (*got == 0) break;
        out.bytes += *got;
    }
    if (close_only) {
        release_downloader(*file);
    } else if (const auto downloader = downloaders().remove(VPath(file->get_path()))) {
        stop_downloader(*downloader);
    }
    co_return out;
}

// A field of /proc/self/status in MiB: VmHWM (peak resident) or VmRSS.
double status_mib(std::string_view field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with(field)) return std::stod(line.substr(field.size())) / 1024.0;
    }
    return 0.0;
}

double peak_rss_mib() { return status_mib("VmHWM:"); }
double rss_mib() { return status_mib("VmRSS:"); }

std::vector<std::string> sources_from(const char* variable) {
    std::vector<std::string> out;
    const char* text = std::getenv(variable);
    if (text == nullptr) return out;
    std::istringstream words(text);
    for (std::string word; words >> word;) out.push_back(word);
    return out;
}

// One small request through the storage's client, so that the one-time
// set-up of the process's HTTP client is not counted as the first byte.
// Its connection is closed: the first read connects, as curl does.
Task<void> warm_up(std::string url) {
    HttpRequest request;
    request.url = std::move(url);
    request.headers.set("range", "bytes=0-0");
    request.headers.set("connection", "close");
    auto response = co_await storage()->download_http_client(false)->send(std::move(request));
    if (response) co_await response->bytes();
}

// How far resident memory is from the idle figure to count as back.
constexpr double kBackToIdleMib = 16.0;

// Samples resident memory once a second for the 10 s after the readers
// stopped.
void watch_release(benchmark::State& state, double idle_mib) {
    state.counters["back_to_idle_s"] = -1;
    for (int second = 1; second <= 10; ++second) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        const double now = rss_mib();
        state.counters["rss_after_" + std::to_string(second) + "s_mib"] = now;
        if (state.counters["back_to_idle_s"] < 0 && now <= idle_mib + kBackToIdleMib) {
            state.counters["back_to_idle_s"] = second;
        }
    }
}

void run_readers(benchmark::State& state, const std::vector<std::string>& sources, bool close_only) {
    if (std::getenv("TAVRIN_BENCH_WARM") != nullptr) block_on(warm_up(sources.front().substr(0, sources.front().rfind('#'))));
    // Start-up's background work (the engines, a slab of piece memory) is
    // part of the idle figure.
    if (close_only) std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const double idle_mib = rss_mib();
    std::uint64_t total = 0;
    double first_ms = 0;
    int round = 0;
    for (auto _ : state) {
        std::vector<std::future<ReadOutcome>> readers;
        for (std::size_t i = 0; i < sources.size(); ++i) {
            readers.push_back(boost::asio::co_spawn(main_runtime().executor(),
                                                    read_all(file_of(sources[i], round * 100 + static_cast<int>(i)), close_only),
                                                    boost::asio::use_future));
        }
        for (auto& reader : readers) {
            const ReadOutcome outcome = reader.get();
            if (!outcome.error.empty()) {
                state.SkipWithError(outcome.error.c_str());
                return;
            }
            total += outcome.bytes;
            first_ms = std::max(first_ms, outcome.first_ms);
        }
        ++round;
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(total));
    state.counters["first_byte_ms"] = first_ms;
    state.counters["peak_rss_mib"] = peak_rss_mib();
    if (close_only) {
        state.counters["idle_rss_mib"] = idle_mib;
        watch_release(state, idle_mib);
    }
}

void BM_DownloadSession_OneReader(benchmark::State& state) {
    const auto sources = sources_from("TAVRIN_BENCH_DOWNLOAD_URL");
    if (sources.empty()) {
        state.SkipWithError("TAVRIN_BENCH_DOWNLOAD_URL is not set: run bench/download_session.sh");
        return;
    }
    run_readers(state, sources, false);
}

void BM_DownloadSession_EightReaders(benchmark::State& state) {
    const auto sources = sources_from("TAVRIN_BENCH_DOWNLOAD_URLS");
    if (sources.empty()) {
        state.SkipWithError("TAVRIN_BENCH_DOWNLOAD_URLS is not set: run bench/download_session.sh");
        return;
    }
    run_readers(state, sources, true);
}

BENCHMARK(BM_DownloadSession_OneReader)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_DownloadSession_EightReaders)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
    cloudapi::storages::link_file_tree();
    const bool started = std::getenv("TAVRIN_BENCH_COLD") == nullptr;
    if (started) {
        cloudapi::kit::start_mapping_code_pages();
        cloudapi::transfers::download::start_downloader_tasks();
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (started) cloudapi::kit::block_on(cloudapi::transfers::download::stop_downloader_tasks(std::chrono::seconds(5)));
    return 0;
}
