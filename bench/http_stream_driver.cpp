// Our HTTP client streaming one large reply to nowhere, for
// bench/http_client_stream.sh, which serves the file with nginx, sets
// TAVRIN_BENCH_STREAM_URL and compares the result with curl's. Reports the
// throughput (bytes_per_second) and the peak resident memory of the process
// (peak_rss_mib). Run without the URL, it reports that it was skipped.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "http_client/http_client.hpp"
#include "kit/runtime.hpp"

namespace {

cloudapi::kit::Task<cloudapi::kit::Result<std::uint64_t>> stream_to_nowhere(std::shared_ptr<cloudapi::http_client::HttpClient> client,
                                                                  std::string url) {
    cloudapi::http_client::HttpRequest request;
    request.url = std::move(url);
    auto response = co_await client->send(std::move(request));
    if (!response) co_return cloudapi::kit::fail(std::move(response.error()));
    if (!response->is_success()) co_return cloudapi::kit::fail(cloudapi::kit::CoreError::http(response->status(), "bad status"));
    std::uint64_t total = 0;
    for (;;) {
        auto piece = co_await response->next_view();
        if (!piece) co_return cloudapi::kit::fail(std::move(piece.error()));
        if (!*piece) co_return total;
        total += (*piece)->size();
    }
}

// VmHWM: the most resident memory the process has had, in MiB.
double peak_rss_mib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("VmHWM:")) return std::stod(line.substr(6)) / 1024.0;
    }
    return 0.0;
}

void BM_HttpStream_Ours(benchmark::State& state) {
    const char* url = std::getenv("TAVRIN_BENCH_STREAM_URL");
    if (url == nullptr) state.SkipWithError("TAVRIN_BENCH_STREAM_URL is not set: run bench/http_client_stream.sh");
    // The data client of the storages: no time-out, redirects returned.
    auto client = cloudapi::http_client::get_http_client(false, false);
    std::uint64_t total = 0;
    for (auto _ : state) {
        auto bytes = cloudapi::kit::block_on(stream_to_nowhere(client, url));
        if (!bytes) {
            state.SkipWithError(bytes.error().display().c_str());
            break;
        }
        total += *bytes;
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(total));
    state.counters["peak_rss_mib"] = peak_rss_mib();
}

BENCHMARK(BM_HttpStream_Ours)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
