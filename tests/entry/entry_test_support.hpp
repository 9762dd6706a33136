// Shared by the entry tests: a fake cloud account mounted at /acc whose files
// are served by a fake HTTP server (ranged GET of /dl/<id>), a storage whose
// download links, request headers and retry choice a test scripts, and a
// runner that moves a manual clock while a task sleeps.
#pragma once

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "vfs/provider/api.hpp"
#include "vfs/entry/entry.hpp"
#include "vfs/fs_listing.hpp"
#include "vfs/virtual_file_system.hpp"
#include "vfs/fs_ops.hpp"
#include "vfs/path_index.hpp"
#include "runtime/helpers.hpp"
#include "storage/storage_test_support.hpp"
#include "support/advancing_run.hpp"
#include "support/fake_http_server.hpp"
#include "support/fake_provider.hpp"
#include "settings/system_settings.hpp"
#include "kit/clock.hpp"
#include "kit/runtime.hpp"
#include "kit/vpath.hpp"

namespace cloudapi::testing {

using cloudapi::kit::FileTime;
using cloudapi::kit::ManualClock;
using cloudapi::kit::Result;
using cloudapi::kit::Task;
using cloudapi::kit::VPath;
using cloudapi::kit::VoidResult;
using cloudapi::kit::block_on;
using cloudapi::settings::get_system_settings;
using cloudapi::vfs::create_dir_with_api;
using cloudapi::vfs::find_by_path_default;
using cloudapi::vfs::get_file_system;
using cloudapi::vfs::path_index;
using cloudapi::vfs::remove_api_entry;
using cloudapi::vfs::entry::Entry;
using cloudapi::vfs::entry::EntryAttr;
using cloudapi::vfs::entry::EntryPtr;
using cloudapi::vfs::entry::FileType;

using Bytes = std::vector<std::uint8_t>;

inline Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }
inline std::string text_of(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

template <class T>
T run(Task<T> task) {
    return block_on(std::move(task));
}

// Runs the task under `manual` (see run_advancing).
template <class T>
T run_moving(ManualClock& manual, Task<T> task) {
    return run_advancing(manual, std::move(task));
}

// The files in the folder of local temporary files.
inline std::vector<std::filesystem::path> temp_files() {
    std::vector<std::filesystem::path> out;
    const auto folder = get_system_settings().temp_file_location;
    std::error_code ec;
    for (const auto& item : std::filesystem::directory_iterator(folder, ec)) out.push_back(item.path());
    return out;
}

// A FakeProvider account "FakeCloud"/"fake-user" mounted at /acc; the fake
// server answers GET /dl/<id> with the item's content, ranges honoured.
class EntryTest : public ::testing::Test {
protected:
    EntryTest() { enable_file_logging(); }

    void SetUp() override {
        FakeProvider::Options options;
        options.download_url_prefix = server.url("/dl/");
        options.replaces_in_one_step = replaces_in_one_step;
        fake = std::make_shared<FakeProvider>(options);
        registration.emplace(fake, "/acc");
        server.on("GET", "/dl/{id}", [fake = fake](const FakeRequest& request) {
            const auto item = fake->item(request.param("id"));
            if (!item) return FakeResponse::text(404, "no such file");
            return FakeResponse::file(item->content);
        });
        auto folder = run(create_dir_with_api("/acc", fake));
        ASSERT_TRUE(folder) << folder.error().display();
        acc = *folder;
    }

    void TearDown() override {
        run(remove_api_entry("/", "acc"));
        path_index().remove_below(VPath("/acc"));
    }

    EntryPtr find(const std::string& path) {
        auto found = run(find_by_path_default(*get_file_system(), path));
        EXPECT_TRUE(found) << path << ": " << (found ? "" : found.error().display());
        return found ? *found : nullptr;
    }

    // The ranges asked of the fake server so far, in order.
    std::vector<std::string> asked_ranges() const {
        std::vector<std::string> out;
        for (const auto& request : server.requests()) {
            out.push_back(request.header("range").value_or("(none)"));
        }
        return out;
    }

    FakeHttpServer server;
    // Set before SetUp: the fake replaces a taken name in the rename's step.
    bool replaces_in_one_step = false;
    std::shared_ptr<FakeProvider> fake;
    std::optional<ScopedRegistration> registration;
    EntryPtr acc;
};

// A storage read over HTTP whose download links, request headers and choice
// of re-fetching links after errors a test scripts. It holds no tree.
class ScriptedUrlProvider final : public vfs::provider::CloudProvider {
public:
    struct Script {
        std::mutex mutex;
        // Answered in turn by get_download_url, the last one for ever after.
        std::vector<Result<vfs::provider::DownloadUrl>> links;
        std::size_t link_calls = 0;
        vfs::provider::HeaderList headers;
        bool reget = false;
        std::optional<FileTime> redirect_expiry;
    };

    explicit ScriptedUrlProvider(std::shared_ptr<Script> script) : script_(std::move(script)) {}

    std::size_t link_calls() const {
        std::lock_guard lock(script_->mutex);
        return script_->link_calls;
    }

    std::string debug_text() const override { return "ScriptedUrlProvider"; }
    std::unique_ptr<vfs::provider::CloudProvider> clone_box() const override {
        return std::make_unique<ScriptedUrlProvider>(script_);
    }
    std::string api_name() const override { return "ScriptedCloud"; }
    std::string api_user() const override { return "scripted-user"; }
    std::string user_name() const override { return "scripted-user"; }
    std::string root_id() const override { return "0"; }
    std::uint8_t storage_kind() const override { return 1; }
    std::uint8_t hash_kind() const override { return 3; }
    bool reget_download_url_on_error() const override {
        std::lock_guard lock(script_->mutex);
        return script_->reget;
    }
    std::optional<FileTime> download_url_expiry(std::string_view) const override {
        std::lock_guard lock(script_->mutex);
        return script_->redirect_expiry;
    }

    Task<VoidResult> delete_entry(const Entry&, bool) override { co_return VoidResult{}; }
    Task<VoidResult> delete_by_id(std::string, bool) override { co_return VoidResult{}; }
    Task<Result<vfs::provider::EntryList>> get_subfiles(const Entry&) override { co_return vfs::provider::EntryList{}; }

    // Lets other tasks run before it answers, as a request would.
    Task<Result<vfs::provider::DownloadUrl>> get_download_url(const Entry&) override {
        std::size_t turn = 0;
        {
            std::lock_guard lock(script_->mutex);
            turn = std::min(script_->link_calls, script_->links.size() - 1);
            ++script_->link_calls;
        }
        for (int i = 0; i < 5; ++i) co_await yield_now();
        std::lock_guard lock(script_->mutex);
        co_return script_->links[turn];
    }

    Task<Result<vfs::provider::HeaderList>> download_request_headers(const Entry&,
                                                           std::vector<std::string>) override {
        std::lock_guard lock(script_->mutex);
        co_return script_->headers;
    }

private:
    std::shared_ptr<Script> script_;
};

// A file entry of `storage` named `name` with `size` bytes, below /acc.
inline EntryPtr scripted_file(const vfs::provider::CloudProvider& storage, const Entry& parent,
                              const std::string& id, std::uint64_t size) {
    EntryAttr attr = EntryAttr::make(id, id + ".bin", FileType::RegularFile);
    attr.size = size;
    auto entry = std::make_shared<Entry>(Entry::make(std::move(attr), storage));
    entry->set_parent(parent);
    return entry;
}

}  // namespace cloudapi::testing
