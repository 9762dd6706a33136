// The stream tokens that playlist links carry, as a client presents them:
// the first byte picks a token made of the input alone, or a real token
// with one byte of it replaced; the rest gives the token and the file path
// it is presented for. A real token opens only the files below its folder.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include <unistd.h>

#include "grpc_server/access/stream_token.hpp"

namespace {

constexpr std::int64_t kPresentedAt = 1'700'000'000;

cloudapi::grpc_server::access::StreamTokenKeeper& keeper() {
    // The keeper writes its key file only when it is made: its folder goes
    // right after, so that no run leaves it behind.
    static const auto instance = [] {
        const auto folder =
            std::filesystem::temp_directory_path() / ("fuzz-stream-tokens-" + std::to_string(::getpid()));
        std::filesystem::create_directories(folder);
        auto made = std::make_unique<cloudapi::grpc_server::access::StreamTokenKeeper>(folder);
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
        return made;
    }();
    return *instance;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    if (input.empty()) return 0;
    const std::uint8_t mode = static_cast<std::uint8_t>(input[0]);
    std::string_view rest = input.substr(1);
    const std::size_t cut = rest.find('\n');
    const std::string_view first = rest.substr(0, cut);
    const std::string_view second = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
    auto& tokens = keeper();
    if (mode % 2 == 0) {
        (void)tokens.opens(first, second, kPresentedAt);
        (void)tokens.opens(first, second, kPresentedAt + cloudapi::grpc_server::access::kStreamTokenLifetimeSecs + 1);
        return 0;
    }
    // A real token for the folder `first`, one byte of it replaced.
    const std::string real = tokens.issue(first, kPresentedAt);
    std::string changed = real;
    if (!changed.empty() && !second.empty()) {
        changed[static_cast<std::uint8_t>(second[0]) % changed.size()] = second.size() > 1 ? second[1] : '\0';
    }
    const std::string_view file = second.size() > 2 ? second.substr(2) : std::string_view();
    (void)tokens.opens(changed, file, kPresentedAt);
    if (first == "/music") {
        if (!tokens.opens(real, "/music/a.mp3", kPresentedAt)) std::abort();
        if (tokens.opens(real, "/musicx/a.mp3", kPresentedAt) || tokens.opens(real, "/music/../x", kPresentedAt) ||
            tokens.opens(real, "/music", kPresentedAt) ||
            tokens.opens(real, "/music/a.mp3", kPresentedAt + cloudapi::grpc_server::access::kStreamTokenLifetimeSecs + 1)) {
            std::abort();
        }
    }
    return 0;
}
