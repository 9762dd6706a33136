// Replies built from what a storage reports reach a real client intact: a
// storage that answers texts with invalid UTF-8 and negative figures is
// asked through every handler that shows them, over a loopback port, and
// Debian's python3-grpcio must decode each reply.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "vfs/exif/metadata.hpp"
#include "grpc/grpc_support.hpp"
#include "support/exif_jpeg.hpp"
#include "grpc_server/exif_message.hpp"
#include "grpc_server/handlers/cloud_event_handlers.hpp"
#include "grpc_server/handlers/metadata_handlers.hpp"
#include "grpc_server/handlers/offline_link_handlers.hpp"
#include "grpc_server/handlers/property_handlers.hpp"
#include "tavrin.pb.h"
#include "kit/utf8.hpp"
#include "vfs/vfs_fixture.hpp"

namespace cloudapi::testing {

using cloudapi::kit::Result;
using cloudapi::kit::Task;
using cloudapi::kit::VoidResult;
using cloudapi::kit::utf8_lossy;
using cloudapi::vfs::entry::Entry;
using cloudapi::vfs::fs::create_dir_with_api;
using cloudapi::vfs::fs::remove_api_entry;

namespace {

namespace fs = std::filesystem;
using cloudapi::grpc_server::Service;
using cloudapi::grpc_server::exif_metadata_message;
using cloudapi::grpc_server::handlers::register_cloud_event_handlers;
using cloudapi::grpc_server::handlers::register_metadata_handlers;
using cloudapi::grpc_server::handlers::register_offline_link_handlers;
using cloudapi::grpc_server::handlers::register_property_handlers;

// Broken in two ways: \xc3 opens a two-byte sequence but a space follows, and \xff and \xfe never
// occur in UTF-8. The space before "end" also closes the \xfe escape, which would otherwise take
// in the hex digit "e".
const std::string kBad = "caf\xc3 \xff\xfe end";

// Each text starts with a readable prefix of its own, so a test can still recognise the field once
// the broken bytes behind it are replaced.
vfs::provider::OfflineFile messy_task() {
    vfs::provider::OfflineFile file;
    file.info_hash = "hash" + kBad;
    file.folder_id = "folder" + kBad;
    file.name = "name" + kBad;
    file.url = "magnet:" + kBad;
    file.file_id = "file" + kBad;
    file.reserved = -7;
    file.status = vfs::provider::OfflineFileStatus::Downloading;
    return file;
}

// The figures all differ, from -1 to -6, with -7 in the task, so one that reached the client
// unchanged would show by its value which field it came from.
vfs::provider::OfflineFileList messy_list() {
    vfs::provider::OfflineFileList list;
    list.files = {messy_task()};
    list.page = -1;
    list.page_count = -2;
    list.page_file_count = -3;
    list.total_count = -4;
    list.quota_count = -5;
    list.quota_surplus = -6;
    return list;
}

// Answers the calls behind the tested handlers with awkward data and the remaining ones with the
// least that will do. It holds no state, so a clone made from nothing equals the original.
class MessyStorage final : public vfs::provider::CloudProvider {
public:
    std::string debug_text() const override { return "MessyStorage"; }
    std::unique_ptr<CloudProvider> clone_box() const override { return std::make_unique<MessyStorage>(); }
    // This name and the user "mo" below are what the client script sends as cloud_name and
    // cloud_account_id in ListAllOfflineFiles; change them together.
    std::string api_name() const override { return "MessyCloud"; }
    std::string api_user() const override { return "mo"; }
    std::string user_name() const override { return "mo"; }
    std::string root_id() const override { return "root"; }
    std::uint8_t storage_kind() const override { return 1; }
    std::uint8_t hash_kind() const override { return 0; }
    bool is_cloud_account() const override { return true; }
    bool supports_cloud_events() const override { return true; }

    Task<VoidResult> delete_entry(const Entry&, bool) override { co_return VoidResult{}; }
    Task<VoidResult> delete_by_id(std::string, bool) override { co_return VoidResult{}; }
    Task<Result<vfs::provider::EntryList>> get_subfiles(const Entry&) override { co_return vfs::provider::EntryList{}; }

    Task<Result<vfs::provider::OfflineFileList>> get_offline_files(std::uint32_t) override { co_return messy_list(); }
    Task<Result<vfs::provider::OfflineFileList>> get_offline_files_by_path(const Entry&, bool) override {
        co_return messy_list();
    }
    Task<Result<std::vector<vfs::provider::CloudMembership>>> get_cloud_memberships() override {
        // The first membership has broken texts in both places. The second has an empty level, for
        // which the client must find no description field.
        co_return std::vector<vfs::provider::CloudMembership>{{"vip" + kBad, "level" + kBad, std::nullopt},
                                                    {"plain", "", std::nullopt}};
    }
    Task<Result<vfs::provider::FileDetailProperties>> get_file_detail_properties(const Entry&) override {
        vfs::provider::FileDetailProperties properties;
        properties.path = "/dir" + kBad;
        properties.file_count = 3;
        co_return properties;
    }
    Task<Result<vfs::provider::SpaceInfo>> get_space_info(const Entry&) override {
        co_return vfs::provider::SpaceInfo{100, 40, 60};
    }
    Task<Result<vfs::provider::CloudEventsResult>> load_cloud_events(bool) override {
        co_return vfs::provider::CloudEventsResult{1, 2, 3};
    }
};

// Takes the stub directory and the server address as arguments and prints one line per call, the
// method name first. A failed call prints FAILED with its line breaks turned into spaces and the
// loop goes on, so the exit code stays 0 and the test finds the failure in the text. An error
// while reading a decoded reply is not caught and ends the script with a non-zero code.
constexpr const char* kRepliesClient = R"(
import sys
sys.path.insert(0, sys.argv[1])
import grpc
import tavrin_pb2 as pb, tavrin_pb2_grpc

stub = tavrin_pb2_grpc.TavrinFileSrvStub(grpc.insecure_channel(sys.argv[2]))
calls = {
    'ListAllOfflineFiles': pb.OfflineFileListAllRequest(cloud_name='MessyCloud', cloud_account_id='mo'),
    'ListOfflineFilesByPath': pb.FileRequest(path='/messy'),
    'GetCloudMemberships': pb.FileRequest(path='/messy'),
    'GetFileDetailProperties': pb.FileRequest(path='/messy'),
    'GetOriginalPath': pb.FileRequest(path='/messy'),
    'GetSpaceInfo': pb.FileRequest(path='/messy'),
    'SyncFileChangesFromCloud': pb.FileRequest(path='/messy'),
    'GetMetaData': pb.FileRequest(path='/local/photo.jpg'),
}
for method, request in calls.items():
    try:
        reply = getattr(stub, method)(request, timeout=20)
    except Exception as error:
        print(method, 'FAILED', type(error).__name__, str(error).replace(chr(10), ' '))
        continue
    if method == 'ListAllOfflineFiles':
        shown = [reply.page, reply.page_count, reply.page_file_count, reply.total_count,
                 reply.quota.count, reply.quota.surplus, reply.offline_files[0].reserved]
    elif method == 'ListOfflineFilesByPath':
        shown = [reply.quota.count, reply.quota.surplus, reply.offline_files[0].name]
    elif method == 'GetCloudMemberships':
        shown = [(m.name, m.HasField('description')) for m in reply.memberships]
    else:
        shown = 'decoded'
    print(method, shown)
)";

// Has a MessyStorage registered and mounted at /messy for the length of each test.
class StorageReplies : public VfsTest {
protected:
    void SetUp() override {
        VfsTest::SetUp();
        // The base set-up comes first because mounting uses its `fs`. The same storage object is
        // registered and mounted, so both lead to the same answers.
        storage = std::make_shared<MessyStorage>();
        registration.emplace(storage, "/messy");
        auto mounted = run(create_dir_with_api(*fs, "/messy", storage));
        ASSERT_TRUE(mounted) << mounted.error().display();
    }
    void TearDown() override {
        // Undoes SetUp in reverse, while `fs` is still there. GoogleTest also runs this after a
        // failed assertion in SetUp, so the entry may be absent; the result is not looked at.
        run(remove_api_entry(*fs, "/", "messy"));
        registration.reset();
        VfsTest::TearDown();
    }

    std::shared_ptr<MessyStorage> storage;
    // Optional because it can only be built once SetUp has made the storage, and has to end before
    // the base class is torn down.
    std::optional<ScopedRegistration> registration;
};

TEST_F(StorageReplies, APythonClientDecodesEveryReplyOfAStorageWithBrokenTexts) {
    // The probe prints "1" only if the import worked; otherwise its output is empty and the test
    // is skipped. protoc is not probed, so without it the test fails at the generation step.
    if (grpc_test::shell("/usr/bin/python3 -c 'import grpc; print(1)' 2>/dev/null").out != "1\n" ||
        !fs::exists("/usr/bin/grpc_python_plugin")) {
        GTEST_SKIP() << "python3-grpcio or grpc_python_plugin missing";
    }
    auto service = std::make_shared<Service>();
    register_offline_link_handlers(*service);
    register_property_handlers(*service);
    register_cloud_event_handlers(*service);
    register_metadata_handlers(*service);
    // A photo whose camera fields are not UTF-8, in the local folder.
    write_file(local_root / "photo.jpg", jpeg_with_exif("Cam\xff\xfe", "M\xc3", 0));
    grpc_test::ApiServer server(service);
    ASSERT_NE(server.port(), 0);

    // Three steps up from tests/grpc/storage_replies_test.cpp lead to the directory that holds
    // both tests and proto. The path is fixed at compile time, so the sources must still be there
    // when the test runs.
    const fs::path proto = fs::path(__FILE__).parent_path().parent_path().parent_path() / "proto";
    const fs::path stubs = base / "stubs";
    fs::create_directories(stubs);
    // {0} is the proto directory and {1} the output directory. 2>&1 puts protoc's complaints into
    // `out`, which the assertion below prints.
    auto generated = grpc_test::shell(fmt::format(
        "protoc -I '{0}' --python_out='{1}' --grpc_out='{1}' "
        "--plugin=protoc-gen-grpc=/usr/bin/grpc_python_plugin '{0}/tavrin.proto' 2>&1",
        proto.string(), stubs.string()));
    ASSERT_EQ(generated.exit_code, 0) << generated.out;
    const fs::path script = base / "client.py";
    // The unnamed stream is closed at the end of this statement, so the script is complete on disk
    // before Python starts.
    std::ofstream(script) << kRepliesClient;
    auto ran = grpc_test::shell(fmt::format("/usr/bin/python3 '{}' '{}' '127.0.0.1:{}' 2>&1", script.string(),
                                            stubs.string(), server.port()));
    ASSERT_EQ(ran.exit_code, 0) << ran.out;
    std::map<std::string, std::string> shown;
    std::istringstream lines(ran.out);
    for (std::string line; std::getline(lines, line);) {
        // "GetSpaceInfo decoded" becomes key "GetSpaceInfo" and value "decoded". In a line without
        // a space, npos + 1 wraps to 0, so the whole line is both key and value and nothing
        // throws.
        const auto space = line.find(' ');
        shown[line.substr(0, space)] = line.substr(space + 1);
    }
    // Negative figures are sent as 0, texts arrive mended, and an empty
    // level leaves the description absent.
    EXPECT_EQ(shown["ListAllOfflineFiles"], "[0, 0, 0, 0, 0, 0, 0]") << ran.out;
    // The 12 characters are the two quota figures and the "name" prefix. What replaces the broken
    // bytes after it is left open. A missing line reads as an empty string and fails the
    // comparison.
    EXPECT_EQ(shown["ListOfflineFilesByPath"].substr(0, 12), "[0, 0, 'name") << ran.out;
    EXPECT_EQ(shown["GetCloudMemberships"].find("('plain', False)") != std::string::npos, true) << ran.out;
    for (const char* method : {"GetFileDetailProperties", "GetOriginalPath", "GetSpaceInfo",
                               "SyncFileChangesFromCloud", "GetMetaData"}) {
        // A failed call has a value starting with "FAILED", so it can't pass for a decoded one.
        EXPECT_EQ(shown[method], "decoded") << method << "\n" << ran.out;
    }
}

// Checks the message builder without a server, on a broken value under a good key and a good value
// under a broken key.
TEST(ExifMetadataMessage, KeysAndValuesAreMendedToValidUtf8) {
    vfs::exif::ExifFields fields;
    fields["Exif.Image.Make"] = "Cam" + kBad;
    fields["Exif.Bad\xff"] = "plain";
    const auto message = exif_metadata_message(fields);
    std::string bytes;
    ASSERT_TRUE(message.SerializeToString(&bytes));
    tavrin::MetaDataResult parsed;
    ASSERT_TRUE(parsed.ParseFromString(bytes));
    // Two entries must come back: the broken key is mended, neither dropped nor merged with the
    // other.
    ASSERT_EQ(parsed.metadata().size(), 2);
    for (const auto& [key, value] : parsed.metadata()) {
        // utf8_lossy serves as the test for validity: text it returns unchanged had nothing to
        // mend.
        EXPECT_TRUE(utf8_lossy(key) == key && utf8_lossy(value) == value) << key;
    }
    EXPECT_EQ(parsed.metadata().at("Exif.Image.Make").substr(0, 3), "Cam");
}

}  // namespace
}  // namespace cloudapi::testing
