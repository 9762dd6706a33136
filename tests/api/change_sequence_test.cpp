// The tree's change protocol as file systems and databases test theirs: one
// seeded random sequence of changes made in turn through a drive and through
// "/dav", checked against a model of the tree every few dozen steps through
// the drive, "/dav" and the storage's disk, with a reader of an unchanged
// file beside it (tests/api/scripts/change_sequence.py).
#include <gtest/gtest.h>

#include <filesystem>
#include <ostream>
#include <string>

#include "api/api_service.hpp"
#include "support/fuse_mounts.hpp"
#include "support/served_account.hpp"
#include "support/text_files.hpp"
#include "support/webdav_servers.hpp"

namespace api_test {
namespace {

using cloudapi::testing::WebDavTestServer;

struct SequenceRun {
    const char* account;
    const char* seed;
    const char* steps;
    // The operations it draws from.
    const char* ops;
};

void PrintTo(const SequenceRun& run, std::ostream* out) { *out << run.account << " seed " << run.seed; }

// What the sequences draw from: every change but a rename over a file of
// another folder and a move under a new name (which still depend on the
// names of the source folder), on a local-folder account and on a WebDAV
// account (apache2), whose uploads follow their files' close at once.
constexpr const char* kOps = "create,overwrite,append,rename_over,move,delete";

class ChangeSequence : public ::testing::TestWithParam<SequenceRun> {};

TEST_P(ChangeSequence, ChangesThroughTheDriveAndDavInTurnKeepEveryViewOnTheModel) {
    if (!python_grpc_available()) GTEST_SKIP() << "python3-grpcio or protoc is missing";
    if (!cloudapi::testing::fuse_usable()) GTEST_SKIP() << "FUSE mounts cannot be made here";
    const SequenceRun& sequence = GetParam();
    SCOPED_TRACE(std::string(sequence.account) + " seed " + sequence.seed + " " + sequence.ops);
    WebDavTestServer server(WebDavTestServer::Kind::Apache);
    RunningService service("change-sequence");
    const auto local_root = service.home() / "local-root";
    std::filesystem::create_directories(local_root);
    cloudapi::testing::save_webdav_and_local_accounts(service.home(), server, local_root);
    cloudapi::testing::write_system_settings(service.home(), R"("upload_delay_secs": 0)");
    service.start();
    cloudapi::testing::MountDir mount(service.beside("mnt"));
    const std::string disk = std::string(sequence.account) == "/local" ? local_root.string()
                                                                       : server.share().string();
    const ScriptRun run = service.python("change_sequence", {{"ACCOUNT", sequence.account},
                                                             {"SHARE", server.share().string()},
                                                             {"DISK", disk},
                                                             {"MOUNT_DIR", mount.str()},
                                                             {"SEED", sequence.seed},
                                                             {"STEPS", sequence.steps},
                                                             {"OPS", sequence.ops}});
    EXPECT_EQ(run.exit_code, 0) << run.output << "\nservice:\n" << service.run()->output();
}

std::string run_name(const ::testing::TestParamInfo<SequenceRun>& info) {
    const std::string account = std::string(info.param.account) == "/local" ? "LocalFolder" : "WebDav";
    return account + "Seed" + info.param.seed;
}

INSTANTIATE_TEST_SUITE_P(Seeds, ChangeSequence,
                         ::testing::Values(SequenceRun{"/local", "1", "400", kOps},
                                           SequenceRun{"/local", "2", "400", kOps},
                                           SequenceRun{"/local", "3", "400", kOps},
                                           SequenceRun{"/dav", "1", "400", kOps},
                                           SequenceRun{"/dav", "2", "400", kOps},
                                           SequenceRun{"/dav", "3", "400", kOps},
                                           SequenceRun{"/dav", "4", "400", kOps},
                                           SequenceRun{"/dav", "5", "400", kOps},
                                           SequenceRun{"/dav", "8", "400", kOps}),
                         run_name);

}  // namespace
}  // namespace api_test
