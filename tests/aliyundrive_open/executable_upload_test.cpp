// Files copied into a mounted Aliyun Drive account of the real serving
// process reach the fake platform byte for byte, an empty one included; an
// upload cut off by a kill between two parts resumes after the next start
// with the parts the platform does not hold.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>

#include "aliyun_test_support.hpp"
#include "api/scoped_env.hpp"
#include "settings/kv_store.hpp"
#include "transfers/queue/upload_record.hpp"
#include "vfs/provider/cloud_api_registry.hpp"
#include "support/executable_run.hpp"
#include "support/fuse_mounts.hpp"
#include "support/served_account.hpp"
#include "support/text_files.hpp"

namespace cloudapi::testing {

using cloudapi::settings::KvStore;
using cloudapi::transfers::queue::UploadTask;
using cloudapi::transfers::queue::decode_upload_record;

namespace {

namespace stdfs = std::filesystem;
using api_test::ScopedEnv;

constexpr std::uint64_t MiB = 1024 * 1024;

template <class Fn>
bool eventually(Fn done, int tries) {
    for (int i = 0; i < tries; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return done();
}

class AliyunServedUpload : public ::testing::Test {
protected:
    void SetUp() override {
        if (!fuse_usable() || ::geteuid() != 0) GTEST_SKIP() << "no FUSE here";
        home_ = stdfs::path(std::getenv("TAVRIN_HOME")) /
                ::testing::UnitTest::GetInstance()->current_test_info()->name();
        stdfs::remove_all(home_);
        stdfs::create_directories(home_);
        save_account();
        mount_.emplace(home_.parent_path() / (home_.filename().string() + "-mnt"));
        std::ofstream(home_ / "config.toml")
            << "[webconfig]\nhttp_port = " << free_tcp_port() << "\n\n[[mount_points]]\nname = \"aliyun\"\n"
            << "source_path = \"/aliyun\"\nmount_point = \"" << mount_->str() << "\"\nread_only = false\n"
            << "uid = 0\ngid = 0\npermission = \"\"\nlocal_mount = true\nauto_mount = true\n";
        set_upload_delay(0);
    }

    void set_upload_delay(int seconds) {
        std::ofstream(home_ / "systemsettings.json", std::ios::trunc)
            << R"({"dir_cache_ttl_secs": 60, "max_preprocess_tasks": 4, "max_process_tasks": 4, "upload_delay_secs": )"
            << seconds << "}";
    }

    // The queue writes its store every 10 s: what a kill must not lose is
    // waited for in the file itself. True when "tavrin.db" holds a record of
    // `name` for which `holds` is true.
    bool stored(const std::string& name, const std::function<bool(const UploadTask&)>& holds) const {
        std::ifstream in(home_ / "tavrin.db", std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        auto maps = KvStore::decode(bytes);
        if (!in || !maps) return false;
        for (const auto& [key, value] : maps->first) {
            auto record = decode_upload_record(value);
            if (record && record->second.name == name && holds(record->second)) return true;
        }
        return false;
    }

    // The record of `name` holds the upload started on the platform as `upload_id`.
    bool stored_upload(const std::string& name, const std::string& upload_id) const {
        return stored(name, [&](const UploadTask& task) {
            return task.upload_info_string && task.upload_info_string->find(upload_id) != std::string::npos;
        });
    }

    void kill(std::unique_ptr<ExecutableRun> run) {
        run->signal(SIGKILL);
        EXPECT_EQ(run->wait_exit(), 128 + SIGKILL) << run->output();
        run.reset();
        (void)std::system(("fusermount3 -u -z '" + mount_->str() + "' 2>/dev/null").c_str());
    }

    // The account as start-up restores it: the saved login record under
    // "/aliyun", sealed with the password of a saved sign-in.
    void save_account() {
        auto storage = storages::aliyundrive_open::AliyunDriveOpenAPI::restored("u-100", {"rt-0", "d1", 0, 0}, fake_.endpoints());
        save_accounts(home_, {{storage, "/aliyun"}});
    }

    std::unique_ptr<ExecutableRun> start() {
        auto run = std::make_unique<ExecutableRun>(home_, std::vector<std::string>{"Start-Service", "1"});
        EXPECT_TRUE(run->wait_for_output("system initialized!")) << run->output();
        EXPECT_TRUE(eventually([&] { return mounted(mount_->path()); }, 300)) << run->output();
        return run;
    }

    std::optional<std::string> cloud_content(const std::string& name) {
        for (const auto& item : fake_.children("d1", "root")) {
            if (item.name == name) return item.content;
        }
        return std::nullopt;
    }

    void copy_in(const std::string& name, const std::string& content) {
        const stdfs::path source = home_.parent_path() / (home_.filename().string() + "-" + name);
        write_file(source, content);
        std::error_code error;
        stdfs::copy_file(source, mount_->path() / name, error);
        ASSERT_FALSE(error) << error.message();
    }

    FakeAliyunDrive fake_;
    ScopedEnv api_env_{"ALIYUNDRIVE_OPEN_API_URL", fake_.server().base_url()};
    ScopedEnv relay_env_{"TOKEN_RELAY_URL", fake_.server().base_url()};
    ScopedEnv service_env_{"QUILMAR_URL", ""};
    stdfs::path home_;
    std::optional<MountDir> mount_;
};

TEST_F(AliyunServedUpload, CopiedFilesArriveWhole) {
    auto run = start();
    const std::string forty = pattern_content(40 * MiB);
    copy_in("forty.bin", forty);
    copy_in("empty", "");
    EXPECT_TRUE(eventually([&] { return cloud_content("forty.bin") == forty; }, 1200)) << run->output();
    EXPECT_TRUE(eventually([&] { return cloud_content("empty") == std::string(); }, 600)) << run->output();
    // Sent once: which upload id the big file got depends on which file's
    // upload was created first.
    std::size_t third_parts = 0;
    for (int id = 1; id <= 4; ++id) {
        third_parts += fake_.server().requests("PUT", "/upload/up-" + std::to_string(id) + "/3").size();
    }
    EXPECT_EQ(third_parts, 1u);
    run->signal(SIGTERM);
    EXPECT_EQ(run->wait_exit(), 0) << run->output();
}

TEST_F(AliyunServedUpload, AnUploadCutOffByAKillResumes) {
    // The second part hangs, so the kill comes between the parts.
    fake_.script("/upload/2", {FakeResponse::empty(200).with_delay(std::chrono::seconds(60))});
    const std::string content = pattern_content(33 * MiB, 5);
    {
        auto run = start();
        copy_in("resumed.bin", content);
        ASSERT_TRUE(eventually([&] { return !fake_.server().requests("PUT", "/upload/up-1/2").empty(); }, 1200))
            << run->output();
        ASSERT_TRUE(eventually([&] { return stored_upload("resumed.bin", "up-1"); }, 1200)) << run->output();
        kill(std::move(run));
    }
    ASSERT_EQ(fake_.stored_parts("up-1").size(), 1u);

    auto run = start();
    EXPECT_TRUE(eventually([&] { return cloud_content("resumed.bin") == content; }, 1200)) << run->output();
    // Resumed: no second creation, the stored parts listed once per run,
    // part 1 sent once.
    EXPECT_EQ(fake_.bodies("/adrive/v1.0/openFile/create").size(), 1u);
    EXPECT_EQ(fake_.server().requests("PUT", "/upload/up-1/1").size(), 1u);
    EXPECT_EQ(fake_.server().requests("POST", "/adrive/v1.0/openFile/listUploadedParts").size(), 2u);
    run->signal(SIGTERM);
    EXPECT_EQ(run->wait_exit(), 0) << run->output();
}

TEST_F(AliyunServedUpload, RewrittenContentArrivesWholeAfterAKillBeforePreprocessing) {
    // Every part 2 hangs until the last run.
    const auto hang = FakeResponse::empty(200).with_delay(std::chrono::seconds(60));
    fake_.script("/upload/2", {hang, hang});
    const std::string first = pattern_content(33 * MiB, 11);
    const std::string second = pattern_content(33 * MiB, 12);
    {
        auto run = start();
        copy_in("rewritten.bin", first);
        ASSERT_TRUE(eventually([&] { return !fake_.server().requests("PUT", "/upload/up-1/2").empty(); }, 1200))
            << run->output();
        ASSERT_TRUE(eventually([&] { return stored_upload("rewritten.bin", "up-1"); }, 1200)) << run->output();
        kill(std::move(run));
    }
    // The next run resumes the first content's upload; the file is written
    // anew meanwhile, and the process killed while the new upload still
    // waits for its delay.
    set_upload_delay(600);
    {
        auto run = start();
        ASSERT_TRUE(eventually([&] { return fake_.server().requests("PUT", "/upload/up-1/2").size() == 2; }, 1200))
            << run->output();
        {
            std::ofstream out(mount_->path() / "rewritten.bin", std::ios::binary | std::ios::trunc);
            out << second;
            out.close();
            ASSERT_TRUE(out) << run->output();
        }
        // The new content's task, which has no upload yet, replaced the
        // record of the first content's.
        ASSERT_TRUE(eventually(
            [&] { return stored("rewritten.bin", [](const UploadTask& task) { return !task.upload_info_string; }); },
            1200))
            << run->output();
        kill(std::move(run));
    }
    set_upload_delay(0);
    auto run = start();
    // The new content arrives whole, through an upload of its own: the
    // first content's parts are not mixed into it.
    EXPECT_TRUE(eventually([&] { return cloud_content("rewritten.bin") == second; }, 1200)) << run->output();
    EXPECT_EQ(fake_.bodies("/adrive/v1.0/openFile/create").size(), 2u);
    run->signal(SIGTERM);
    EXPECT_EQ(run->wait_exit(), 0) << run->output();
}

}  // namespace
}  // namespace cloudapi::testing
