// The executable's entry. Without arguments it supervises the serving
// process; "--version" prints the version record; "-h"/"--help" prints the
// usage; the word the supervisor passes (with its pid) runs the serving
// process. Any other argument is refused, so that a typo or a guessed word
// ("help", "stop") neither makes a data folder nor opens a port.
#include <charconv>
#include <csignal>
#include <exception>
#include <iostream>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <boost/asio/signal_set.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kit/data_dir.hpp"
#include "kit/exit_at_once.hpp"
#include "kit/globalvars.hpp"
#include "kit/logging/logging.hpp"
#include "service/data_folder_lock.hpp"
#include "service/main_funcs.hpp"
#include "platform/parent_death.hpp"
#include "service/shutdown.hpp"
#include "supervisor.hpp"
#include "updates/auto_update.hpp"
#include "kit/runtime.hpp"
#include "version_print.hpp"

namespace {

namespace asio = boost::asio;
using cloudapi::kit::Task;
using cloudapi::kit::Result;
using cloudapi::kit::VoidResult;

constexpr const char* kTarget = "tavrin";

// In the serving process Ctrl-C and SIGTERM (what the supervisor sends) both
// request the stop; the start-up's serve loop then ends and the shutdown runs.
// After the first signal a second Ctrl-C gets the default handling and ends
// the process at once, while SIGTERM stays caught: on a terminal the
// supervisor's SIGTERM follows the same Ctrl-C and must not cut the shutdown
// short.
Task<void> ctrl_c_handler() {
    // A hang-up (the terminal closed) is a stop like SIGTERM: the shutdown
    // unmounts the drives and writes the stores. Writes to the gone terminal
    // fail from then on, which the shutdown does not depend on.
    asio::signal_set signals(co_await asio::this_coro::executor, SIGINT, SIGTERM, SIGHUP);
    boost::system::error_code ec;
    co_await signals.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    signals.remove(SIGINT);
    TV_INFO(kTarget, "ctrl-c pressed, shutdown!");
    if (!cloudapi::kit::is_stop_requested()) {
        cloudapi::kit::request_stop();
    }
    while (!ec) {
        co_await signals.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
}

constexpr const char* kUsage =
    "usage: tavrin [--version | -h | --help]\n"
    "\n"
    "Without arguments tavrin serves the data folder: it runs its supervisor,\n"
    "which starts the serving process and starts it again when it ends;\n"
    "Ctrl-C, SIGTERM or SIGHUP stops both and unmounts the drives.\n"
    "  --version   prints the version record, the build features and the machine's ids\n"
    "  -h, --help  prints this text\n"
    "\n"
    "TAVRIN_HOME names the data folder (settings, accounts, the device token in\n"
    "device_token.txt, logs in log/); without it the data folder is under $HOME.\n"
    "The README of the checkout tells more.\n";

// Where the serving process keeps what a user looks for first, printed at
// every start whatever the log levels (at the default levels the log file
// stays empty).
void print_where_things_are() {
    const auto data = cloudapi::kit::get_data_dir();
    std::cout << "data folder " << data.string() << ", device token in "
              << (data / "device_token.txt").string() << ", logs in "
              << cloudapi::kit::get_log_dir().string() << std::endl;
}

Task<VoidResult> serve() {
    cloudapi::kit::set_process_start_time(cloudapi::kit::filetime_now());
    TV_INFO(kTarget, "starting...");
    std::cout << "welcome to tavrin v" << cloudapi::kit::forced_version() << " with cloudapi v"
              << cloudapi::kit::kLibraryVersion << " build " << cloudapi::kit::kExecutableBuildTime
              << std::endl;
    print_where_things_are();
    cloudapi::kit::spawn(ctrl_c_handler());
    // The self-update loop runs beside the start-up, detached.
    cloudapi::kit::spawn(cloudapi::updates::run_auto_update());
    auto started = co_await cloudapi::service::start_system(std::nullopt, true);
    if (!started) {
        co_return started;
    }
    // Queued behind the log lines: a terminal that stopped reading does not
    // hold the shutdown.
    cloudapi::kit::logging::print_to_terminal("system shutdown!");
    co_await cloudapi::service::shutdown_system(0);
    co_return VoidResult{};
}

// What the process ends with: 0, or the supervisor's exit code when it
// gave up; an error only from the serving role.
Task<Result<int>> async_main(std::vector<std::string> args) {
    cloudapi::kit::set_version(cloudapi::kit::forced_version());
    cloudapi::kit::set_build_time(cloudapi::kit::kExecutableBuildTime);
    if (args.size() <= 1) {
        std::string program = args.empty() ? std::string("/proc/self/exe") : args.front();
        std::cout << "housekeeping " << program << std::endl;
        // A named variable: g++ 12 destroys braced temporaries inside a
        // co_await expression twice.
        tavrin::SupervisorOptions options{.program = program, .observer = {}};
        co_return co_await tavrin::run_supervisor(std::move(options));
    }
    if (args[1] == "--version") {
        tavrin::print_version(std::cout);
        co_return 0;
    }
    auto served = co_await serve();
    if (!served) {
        co_return std::unexpected(std::move(served.error()));
    }
    co_return 0;
}

// The supervisor's process id, the serving process's second argument.
std::optional<pid_t> supervisor_id(const std::vector<std::string>& args) {
    if (args.size() < 3) {
        return std::nullopt;
    }
    pid_t pid = 0;
    const std::string& text = args[2];
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
    if (ec != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return pid;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv, argv + argc);
    // A peer that closes its connection while a file is sent to it must end
    // that connection (EPIPE), not the process.
    std::signal(SIGPIPE, SIG_IGN);
    if (args.size() > 1 && (args[1] == "-h" || args[1] == "--help")) {
        std::cout << kUsage;
        return 0;
    }
    const bool serving = args.size() > 1 && args[1] == cloudapi::kit::kServeArgument;
    if (args.size() > 1 && !serving && args[1] != "--version") {
        std::cerr << "tavrin: unknown argument " << args[1] << "\n\n" << kUsage;
        return 2;
    }
    // Before anything reads or writes the data folder: a second serving
    // process on it would clean the first one's temporary files and re-save
    // its stores.
    if (serving) {
        auto data_dir = cloudapi::kit::get_data_dir();
        if (auto locked = cloudapi::service::lock_data_folder(data_dir); !locked) {
            std::cerr << "Error: " << cloudapi::service::data_folder_busy_text(data_dir, locked.error())
                      << std::endl;
            return cloudapi::kit::kExitDataFolderBusy;
        }
    }
    if (serving && !cloudapi::platform::end_with_parent(supervisor_id(args))) {
        std::cerr << "Error: the supervisor has ended; not serving" << std::endl;
        return 1;
    }
    try {
        cloudapi::kit::main_runtime();
    } catch (const std::exception& e) {
        std::cerr << "Failed building the Runtime: " << e.what() << std::endl;
        return 1;
    }
    Result<int> result = cloudapi::kit::block_on(async_main(std::move(args)));
    if (!result) {
        std::cerr << "Error: " << result.error().diagnostic() << std::endl;
        // A start that failed leaves the runtime's threads running (the
        // self-update loop starts beside the start-up): the process ends
        // without running static destructors underneath them, as a
        // shutdown does. Nothing was written yet that they would save.
        cloudapi::kit::logging::flush_logging();
        std::cout.flush();
        cloudapi::kit::exit_at_once(1);
    }
    if (*result != 0) {
        // The serving process has said why on the terminal; whoever started
        // the supervisor (a script, a service unit) must see a failure.
        std::cerr << "Error: the serving process ended with exit code " << *result
                  << "; not starting it again" << std::endl;
        return cloudapi::kit::kExitFatal;
    }
    return 0;
}
