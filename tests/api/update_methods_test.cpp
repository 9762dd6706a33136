// The update methods through the real executable, without an update
// service: what is stored is reported, what needs the service is refused,
// and TestUpdate installs only from the updates folder.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "api/api_service.hpp"
#include "api/scoped_env.hpp"
#include "support/text_files.hpp"

namespace {

namespace fs = std::filesystem;
using api_test::RunningService;
using api_test::ScopedEnv;

// A package whose updater records its arguments into `record`.
void write_package(const fs::path& zip, const fs::path& record) {
    const fs::path source = zip.string() + ".py";
    cloudapi::testing::write_file(
        source, "import zipfile, sys\n"
                "i = zipfile.ZipInfo('tavrin_update.exe')\n"
                "i.external_attr = 0o100755 << 16\n"
                "i.create_system = 3\n"
                "with zipfile.ZipFile(sys.argv[1], 'w') as z:\n"
                "    z.writestr(i, '#!/bin/sh\\nprintf \"%s\\\\n\" \"$0\" \"$@\" > " + record.string() +
                    "\\necho \"process will be killed\"\\n')\n");
    const std::string command = "/usr/bin/python3 " + source.string() + " " + zip.string();
    ASSERT_EQ(std::system(command.c_str()), 0);
    fs::remove(source);
}

TEST(UpdateMethods, WithoutAnUpdateService) {
    if (!api_test::python_grpc_available()) GTEST_SKIP() << "python3-grpcio is missing";
    ScopedEnv url("TAVRIN_UPDATE_URL", "");
    ScopedEnv quilmar("QUILMAR_URL", "");
    RunningService service("update-methods");
    const fs::path record = service.home() / "updater-argv.txt";
    fs::create_directories(service.home() / "updates" / "inner");
    write_package(service.home() / "updates" / "inner" / "update.zip", record);
    fs::create_directories(service.home() / "elsewhere");
    write_package(service.home() / "elsewhere" / "update.zip", record);
    service.start();
    const auto run = service.python("update_methods", {{"UPDATES", (service.home() / "updates").string()},
                                                       {"ELSEWHERE", (service.home() / "elsewhere").string()}});
    EXPECT_EQ(run.exit_code, 0) << run.output << service.run()->output();
    EXPECT_EQ(service.stop(), 0);

    // Only the package inside the updates folder ran: the program's path,
    // its folder, the unpacked folder, the serving process and the
    // supervisor (1, as the test starts it).
    const std::string argv = cloudapi::testing::read_file(record);
    const fs::path unpacked = service.home() / "updates" / "inner" / "update_files";
    EXPECT_EQ(argv.substr(0, argv.find('\n')), (unpacked / "tavrin_update.exe").string()) << argv;
    EXPECT_NE(argv.find("\n" + unpacked.string() + "\n"), std::string::npos) << argv;
    EXPECT_TRUE(argv.ends_with("\n1\n")) << argv;
    EXPECT_FALSE(fs::exists(service.home() / "elsewhere" / "update_files"));
}

// A small package that unpacks without bound would fill the disk: it is
// refused once it passes 100 times its size, and what it unpacked is gone.
TEST(UpdateMethods, AnOversizedPackageIsRefusedAndLeavesNothing) {
    if (!api_test::python_grpc_available()) GTEST_SKIP() << "python3-grpcio is missing";
    ScopedEnv url("TAVRIN_UPDATE_URL", "");
    ScopedEnv quilmar("QUILMAR_URL", "");
    RunningService service("update-archive-bomb");
    const fs::path bomb = service.home() / "updates" / "bomb";
    fs::create_directories(bomb);
    const fs::path source = bomb / "make.py";
    cloudapi::testing::write_file(source, "import zipfile, sys\n"
                                          "with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:\n"
                                          "    z.writestr('first.txt', 'unpacked first')\n"
                                          "    z.writestr('lib/zeros.bin', bytes(64 * 1024 * 1024))\n");
    const std::string command = "/usr/bin/python3 " + source.string() + " " + (bomb / "update.zip").string();
    ASSERT_EQ(std::system(command.c_str()), 0);
    fs::remove(source);
    service.start();
    const auto run = service.python("update_archive_bomb", {{"BOMB", bomb.string()}});
    EXPECT_EQ(run.exit_code, 0) << run.output << service.run()->output();
    EXPECT_EQ(service.stop(), 0);
    std::size_t files_left = 0;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(bomb / "update_files", ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        files_left += it->is_regular_file() ? 1 : 0;
    }
    EXPECT_EQ(files_left, 0u);
}

}  // namespace
