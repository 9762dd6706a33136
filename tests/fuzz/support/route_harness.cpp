#include "fuzz/support/route_harness.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <google/protobuf/descriptor.h>

#include "storages/apilocalfile.hpp"
#include "vfs/provider/cloud_api_registry.hpp"
#include "settings/config.hpp"
#include "kit/data_dir.hpp"
#include "cache/dir_cache/dir_cache.hpp"
#include "vfs/fs/create.hpp"
#include "vfs/fs/delete.hpp"
#include "kit/globalvars.hpp"
#include "storages/file_tree_links.hpp"
#include "grpc_server/handlers/api_service.hpp"
#include "grpc_server/service.hpp"
#include "service/main_funcs.hpp"
#include "tavrin.pb.h"
#include "grpc_server/access/token_store.hpp"
#include "kit/clock.hpp"
#include "kit/runtime.hpp"
#include "kit/vpath.hpp"
#include "vfs/virtual_file_system.hpp"
#include "web/web_server.hpp"
#include "web/dav_share/dav_auth.hpp"
#include "web/dav_share/dav_route.hpp"

namespace tavrin::fuzz {

namespace fs = std::filesystem;
namespace ip = boost::asio::ip;
using cloudapi::kit::Clock;
using cloudapi::kit::Task;

namespace {

// Time that passes only when a task sleeps: every sleep ends at once, the
// clock jumping to its deadline, so that the back-off of wrong credentials
// and the pace of failed token checks cost an input nothing. Between inputs
// the clock jumps a day, beyond every pace and lock time-out.
class JumpingClock final : public Clock {
public:
    SteadyTime now() const override { return SteadyTime() + offset(); }
    SystemTime system_now() const override {
        // 2026-01-01 00:00:00 UTC, so that dates in replies are the same on
        // every run.
        return SystemTime(std::chrono::seconds(1767225600)) +
               std::chrono::duration_cast<SystemTime::duration>(offset());
    }
    Task<bool> quiet_sleep_until(SteadyTime deadline) override {
        const auto target = (deadline - SteadyTime()).count();
        auto current = ticks_.load();
        while (current < target && !ticks_.compare_exchange_weak(current, target)) {
        }
        co_return true;
    }
    void jump(Duration duration) { ticks_ += duration.count(); }

private:
    Duration offset() const { return Duration(ticks_.load()); }
    std::atomic<Duration::rep> ticks_{std::chrono::duration_cast<Duration>(std::chrono::hours(24)).count()};
};

// The API methods served: the queries and the changes to the account's
// tree. Left out are the methods that end or restart the process, mount
// drives, go to the network, issue tokens or write saved settings and
// registries, whose effects would outlive the input.
constexpr std::array<std::string_view, 45> kServedMethods = {
    "GetSystemInfo",         "GetAccountStatus",       "GetSubFiles",
    "GetSearchResults",      "FindFileByPath",         "CreateFolder",
    "RenameFile",            "RenameFiles",            "MoveFile",
    "DeleteFile",            "DeleteFilePermanently",  "DeleteFiles",
    "DeleteFilesPermanently", "GetFileDetailProperties", "GetSpaceInfo",
    "GetRuntimeInfo",        "GetRunningInfo",         "GetMountPoints",
    "GetAvailableDriveLetters", "HasDriveLetters",     "GetAllTasksCount",
    "GetDownloadFileCount",  "GetDownloadFileList",    "GetUploadFileCount",
    "GetUploadFileList",     "GetCopyTasks",           "GetAllCloudApis",
    "GetCloudAPIConfig",     "GetSystemSettings",      "GetEffectiveDirCacheTimeSecs",
    "GetOpenFileTable",      "GetDirCacheTable",       "GetReferencedEntryPaths",
    "GetTempFileTable",      "GetMetaData",            "GetOriginalPath",
    "GetMachineId",          "ListLogFiles",           "GetWebhookConfigTemplate",
    "GetWebhookConfigs",     "BackupGetAll",           "BackupGetStatus",
    "GetOnlineDevices",      "GetCloudMemberships",    "GetTavrin1UserData",
};

std::shared_ptr<const cloudapi::grpc_server::Service> served_api() {
    const auto full = cloudapi::grpc_server::handlers::build_api_service();
    auto served = std::make_shared<cloudapi::grpc_server::Service>();
    for (std::string_view name : kServedMethods) {
        const std::string method(name);
        if (const auto* unary = full->unary(method)) served->add_unary(method, *unary);
        if (const auto* stream = full->server_stream(method)) served->add_server_stream(method, *stream);
        if (const auto* stream = full->client_stream(method)) served->add_client_stream(method, *stream);
    }
    return served;
}

void write_text(const fs::path& path, std::string_view text) {
    std::ofstream(path, std::ios::binary) << text;
}

// Every file of the tree gets this time, so that conditional requests
// compare against the same date on every run.
const fs::file_time_type kTreeTime =
    std::chrono::file_clock::from_sys(std::chrono::sys_seconds(std::chrono::seconds(1735689600)));

void plant(const fs::path& path, std::string_view text) {
    write_text(path, text);
    fs::last_write_time(path, kTreeTime);
}

// Where the world's folders go: a memory file system when there is one.
// The tree is removed and made again for every input, and on a journalled
// disk file system that took most of an input's time.
fs::path scratch_folder() {
    std::error_code ec;
    const fs::path memory = "/dev/shm";
    if (fs::is_directory(memory, ec) && ::access(memory.c_str(), W_OK | X_OK) == 0) return memory;
    return fs::temp_directory_path();
}

class RouteWorld {
public:
    RouteWorld() {
        std::string pattern = (scratch_folder() / "tavrin-fuzz-routes-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        base_ = pattern;
        home_ = base_ / "home";
        share_ = base_ / "share";
        const fs::path www = base_ / "www";
        fs::create_directories(home_ / "log");
        fs::create_directories(www / "assets");
        fs::create_directories(share_);
        plant(www / "index.html", "<!doctype html><title>tavrin</title>");
        plant(www / "assets" / "app.js", "console.log('tavrin');\n");
        plant(home_ / "log" / "tavrin-2026-01-01.log", "2026-01-01 00:00:00 INFO started\n");
        write_text(home_ / "device_token.txt", kRouteDeviceToken);
        write_text(home_ / "config.toml", "[webconfig]\nwww_root = \"" + www.string() + "\"\n");
        cloudapi::kit::set_data_dir(home_);
        if (!cloudapi::settings::load_config()) std::abort();
        cloudapi::kit::block_on(cloudapi::cache::dir_cache::init_dir_cache());
        (void)cloudapi::grpc_server::access::token_store();
        cloudapi::kit::set_startup_status(true, false, std::nullopt);
        cloudapi::storages::link_file_tree();
        file_system_ = cloudapi::vfs::get_file_system();
        // The method table and the API's handler hold no state of a call:
        // built once, so that an input's coverage is what serving it reached
        // (building them took a tenth of an input's time).
        handlers_ = cloudapi::service::web_handlers(served_api());
        listener_.open(ip::tcp::v4());
        listener_.bind(ip::tcp::endpoint(ip::make_address("127.0.0.1"), 0));
        listener_.listen();
        peer_.connect(listener_.local_endpoint());
        accepted_ = listener_.accept();
        loopback_peer_ = peer_.local_endpoint();
        local_end_ = accepted_.local_endpoint();
    }
    ~RouteWorld() {
        std::error_code ignored;
        fs::remove_all(base_, ignored);
    }

    // The tree of "/local" as every input finds it, the account's folder
    // added anew so that no listing of an earlier input is remembered, and
    // a route table with no WebDAV locks.
    cloudapi::net::Handler reset() {
        clock_.jump(std::chrono::hours(24));
        cloudapi::web::dav_share::failure_backoff().forget(loopback_peer().address());
        cloudapi::web::dav_share::failure_backoff().forget(remote_peer().address());
        if (storage_) {
            cloudapi::kit::block_on(cloudapi::vfs::fs::remove_api_entry(*file_system_, "/", "local"));
            file_system_->entries_by_path.remove_below(cloudapi::kit::VPath("/local"));
            cloudapi::vfs::provider::cloud_api_registry().remove(storage_->api_name(), storage_->api_user());
        }
        std::error_code ignored;
        fs::remove_all(share_, ignored);
        fs::create_directories(share_ / "docs");
        fs::create_directories(share_ / "empty");
        plant(share_ / "hello.txt", "hello, world\n");
        plant(share_ / "docs" / "notes.md", "# notes\n\nsome text\n");
        plant(share_ / "docs" / "song.mp3", std::string(3000, '\x7f'));
        fs::last_write_time(share_ / "docs", kTreeTime);
        storage_ = std::make_shared<cloudapi::storages::LocalFsAPI>(share_.string());
        cloudapi::vfs::provider::cloud_api_registry().insert(storage_, "/local");
        if (!cloudapi::kit::block_on(cloudapi::vfs::fs::create_dir_with_api(*file_system_, "/local", storage_))) std::abort();
        cloudapi::web::WebHandlers handlers = handlers_;
        handlers.dav = cloudapi::web::dav_share::dav_route();
        return cloudapi::web::build_web_router(base_ / "www", std::move(handlers));
    }

    // A loopback peer is told apart by the owner of its socket, which the
    // kernel is asked for by the connection's ends: these are the ends of
    // a real loopback connection the world keeps open, made by this
    // process, so the peer counts as the service's own user.
    ip::tcp::endpoint loopback_peer() const { return loopback_peer_; }
    ip::tcp::endpoint local_end() const { return local_end_; }
    static ip::tcp::endpoint remote_peer() {
        return ip::tcp::endpoint(ip::make_address("192.0.2.7"), 50123);
    }

private:
    fs::path base_;
    fs::path home_;
    fs::path share_;
    JumpingClock clock_;
    cloudapi::kit::ScopedClock installed_{clock_};
    std::shared_ptr<cloudapi::vfs::VirtualFileSystem> file_system_;
    std::shared_ptr<cloudapi::storages::LocalFsAPI> storage_;
    cloudapi::web::WebHandlers handlers_;
    boost::asio::io_context sockets_;
    ip::tcp::acceptor listener_{sockets_};
    ip::tcp::socket peer_{sockets_};
    ip::tcp::socket accepted_{sockets_};
    ip::tcp::endpoint loopback_peer_;
    ip::tcp::endpoint local_end_;
};

RouteWorld& world() {
    static RouteWorld instance;
    return instance;
}

}  // namespace

void serve_routes(const std::uint8_t* data, std::size_t size, Protocol protocol) {
    RouteWorld& routes = world();
    const cloudapi::net::Handler handler = routes.reset();
    cloudapi::net::ConnectionInfo info;
    const bool loopback = size == 0 || data[0] % 2 == 0;
    info.remote = loopback ? routes.loopback_peer() : RouteWorld::remote_peer();
    info.local = routes.local_end();
    const std::string_view bytes =
        size == 0 ? std::string_view() : std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1);
    serve_connection_kept_open(bytes, protocol, handler, info);
}

}  // namespace tavrin::fuzz
