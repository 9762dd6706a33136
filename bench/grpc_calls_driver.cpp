// Our API server under the load client of bench/grpc_calls.sh, which builds
// that client and a reference server on libgrpc++ and compares the results.
// The web front serves the API route (with its CORS and tracing layers) on
// 127.0.0.1:$TAVRIN_BENCH_GRPC_PORT over a service whose two methods give
// the replies of grpc_peer/replies.hpp; each benchmark runs
// "$TAVRIN_BENCH_GRPC_CLIENT 127.0.0.1:<port> unary|stream $TAVRIN_BENCH_GRPC_LOAD"
// once and reports the client's figures as counters (calls_per_second,
// p50_ms, p99_ms, messages_per_second, failures). Run without those
// variables, it reports that it was skipped.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "settings/config.hpp"
#include "settings/log_levels.hpp"
#include "kit/data_dir.hpp"
#include "kit/globalvars.hpp"
#include "grpc_peer/replies.hpp"
#include "grpc_server/grpc_web.hpp"
#include "grpc_server/service.hpp"
#include "kit/logging/logging.hpp"
#include "grpc_server/access/token_store.hpp"
#include "kit/runtime.hpp"
#include "web/web_server.hpp"

namespace {

// The listing's items, one message each, as the handler's producer. The
// stream holds one waiting item, as the listing handler's does, so each
// item is a hand-off between the producer and the call adapter.
cloudapi::kit::Task<void> send_sub_files(cloudapi::grpc_server::StreamSender sender, std::string path) {
    for (int i = 0; i < grpc_bench::kStreamMessages; ++i) {
        auto reply = std::make_unique<tavrin::SubFilesReply>();
        grpc_bench::fill_sub_files(*reply, path, i);
        cloudapi::grpc_server::StreamResult result(std::move(reply));
        bool sent = co_await sender.send(std::move(result));
        if (!sent) break;
    }
}

std::shared_ptr<const cloudapi::grpc_server::Service> bench_service() {
    auto service = std::make_shared<cloudapi::grpc_server::Service>();
    service->add_unary("GetSystemInfo", [](cloudapi::grpc_server::CallRequest) -> cloudapi::kit::Task<cloudapi::grpc_server::CallResult> {
        auto message = std::make_unique<tavrin::SystemInfoResult>();
        grpc_bench::fill_system_info(*message);
        cloudapi::grpc_server::CallReply reply{{}, std::move(message)};
        co_return reply;
    });
    service->add_server_stream("GetSubFiles", [](cloudapi::grpc_server::CallRequest request) -> cloudapi::kit::Task<cloudapi::grpc_server::StreamCallResult> {
        const auto& listing = static_cast<const tavrin::ListSubFileRequest&>(*request.message);
        auto [sender, reply] = cloudapi::grpc_server::make_reply_stream(1);
        co_await cloudapi::grpc_server::start_producer(send_sub_files(std::move(sender), listing.path()));
        co_return std::move(reply);
    });
    return service;
}

// The web front with the bench service, started once for the process.
std::optional<std::string> start_server(std::uint16_t port) {
    cloudapi::kit::logging::set_level_sources(cloudapi::settings::settings_log_levels());
    if (auto logging = cloudapi::kit::logging::init_logging(); !logging) return logging.error().diagnostic();
    cloudapi::settings::ConfigFile config(cloudapi::kit::get_data_dir() / "config.toml");
    cloudapi::settings::TomlConfig toml;
    toml.webconfig.www_root = (cloudapi::kit::get_data_dir() / "www").string();
    toml.webconfig.http_port = port;
    config.set_config(toml);
    // The listing method waits for the end of start-up, which this process
    // has no more of.
    cloudapi::kit::set_startup_status(true, false, std::nullopt);
    cloudapi::web::WebHandlers handlers;
    handlers.api = cloudapi::grpc_server::api_handler(bench_service());
    static std::vector<cloudapi::web::ListenerTask> tasks;
    auto started = cloudapi::kit::block_on(cloudapi::web::start_web_server(config, std::move(handlers)));
    if (!started) return started.error().diagnostic();
    tasks = std::move(started->listeners);
    return std::nullopt;
}

// The client's output line as name=value pairs.
std::optional<std::vector<std::pair<std::string, double>>> run_client(const std::string& command) {
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return std::nullopt;
    std::string out;
    char buffer[512];
    while (std::fgets(buffer, sizeof(buffer), pipe)) out += buffer;
    if (::pclose(pipe) != 0) return std::nullopt;
    std::vector<std::pair<std::string, double>> figures;
    std::istringstream words(out);
    std::string word;
    while (words >> word) {
        auto equals = word.find('=');
        if (equals == std::string::npos) return std::nullopt;
        figures.emplace_back(word.substr(0, equals), std::atof(word.c_str() + equals + 1));
    }
    if (figures.empty()) return std::nullopt;
    return figures;
}

void run_load(benchmark::State& state, const char* kind) {
    const char* client = std::getenv("TAVRIN_BENCH_GRPC_CLIENT");
    const char* port = std::getenv("TAVRIN_BENCH_GRPC_PORT");
    const char* load = std::getenv("TAVRIN_BENCH_GRPC_LOAD");
    if (!client || !port || !load) {
        state.SkipWithError("TAVRIN_BENCH_GRPC_CLIENT/PORT/LOAD are not set: run bench/grpc_calls.sh");
        return;
    }
    static std::optional<std::string> start_error =
        start_server(static_cast<std::uint16_t>(std::atoi(port)));
    if (start_error) {
        state.SkipWithError(("the server did not start: " + *start_error).c_str());
        return;
    }
    // Calls pass the access check with the device token, as clients do.
    std::string command = "TAVRIN_BENCH_TOKEN=" + cloudapi::grpc_server::access::token_store().device_token() + " " +
                          std::string(client) + " 127.0.0.1:" + port + " " + kind + " " + load;
    for (auto _ : state) {
        auto figures = run_client(command);
        if (!figures) {
            state.SkipWithError(("the load client failed: " + command).c_str());
            return;
        }
        for (const auto& [name, value] : *figures) state.counters[name] = value;
    }
}

void BM_GrpcUnary_Ours(benchmark::State& state) { run_load(state, "unary"); }
void BM_GrpcStream_Ours(benchmark::State& state) { run_load(state, "stream"); }

BENCHMARK(BM_GrpcUnary_Ours)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_GrpcStream_Ours)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
