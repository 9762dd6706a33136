// The client of the update service: the version list and the details of a
// version, the slot that keeps the newest version found (the API's
// HasUpdate and the push forwarder read it), and the lock that lets one
// download or installation run at a time.
//
// The service's address and API key are deployment settings
// (TAVRIN_UPDATE_URL, TAVRIN_UPDATE_API_KEY), empty by default: then
// nothing is sent and every request fails with Unsupported. Only https is
// spoken, redirects included, since what comes back is code to run.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kit/core_error.hpp"
#include "http_client/http_client.hpp"
#include "updates/update_records.hpp"
#include "kit/async_mutex.hpp"
#include "kit/cell.hpp"
#include "kit/task.hpp"

namespace cloudapi::updates {

using http_client::HttpClient;
using http_client::HttpHeaders;
using http_client::HttpResponse;
using kit::AsyncMutex;
using kit::Cell;
using kit::Result;
using kit::Task;
using kit::VoidResult;

inline constexpr const char* kProduct = "Tavrin2";
inline constexpr const char* kPlatform = "Windows-X64";

struct UpdateSettings {
    // "https://host[:port]", no trailing "/"; empty: no update service.
    std::string base_url;
    // The "x-apikey" header of every request.
    std::string api_key;
    // Where packages are downloaded and installed from.
    std::filesystem::path update_dir;
    std::string running_version;
    // The only certificates trusted when set (tests); else the system's.
    std::optional<std::string> trusted_certificates_pem;
    // For each whole exchange, body included.
    std::chrono::milliseconds timeout{std::chrono::seconds(120)};
};

// From the environment, the data folder and the running version.
UpdateSettings update_settings_from_environment();

class UpdateClient {
public:
    explicit UpdateClient(UpdateSettings settings);

    bool configured() const { return !settings_.base_url.empty(); }
    const std::string& client_version() const { return settings_.running_version; }
    const std::filesystem::path& update_dir() const { return settings_.update_dir; }

    // The service's versions for the channel of the settings.
    Task<Result<std::vector<VersionItem>>> check_update_version();
    Task<Result<UpdateResult>> get_update_info(const std::string& version);

    // GET of an https address with the API key, following https redirects
    // only. PermissionDenied when no reply comes.
    Task<Result<HttpResponse>> get(std::string url, HttpHeaders headers = {});

    std::optional<UpdateResult> latest_update() const { return latest_.get(); }
    void set_latest_update(std::optional<UpdateResult> result);

    // Held by each download and installation.
    AsyncMutex& work_lock() { return work_lock_; }

    // Bytes of update files written so far: a failed download that moved
    // on is retried sooner than one that did not.
    std::uint64_t bytes_written() const { return bytes_written_; }
    void add_bytes_written(std::uint64_t count) { bytes_written_ += count; }

private:
    Task<Result<std::string>> request_text(const std::string& version);

    UpdateSettings settings_;
    std::shared_ptr<HttpClient> http_;
    Cell<std::optional<UpdateResult>> latest_;
    AsyncMutex work_lock_;
    std::atomic<std::uint64_t> bytes_written_{0};
};

// The process's client, built on first use.
UpdateClient& update_client();
// Whether a newer version has been found (the API's has_update).
bool update_available();

// The check of the API's CheckUpdate: the list, the newest newer version
// and its details into the slot (a failure of the details is dropped).
Task<VoidResult> check_for_update(UpdateClient& client);

}  // namespace cloudapi::updates
