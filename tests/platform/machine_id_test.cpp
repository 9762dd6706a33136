// The machine id kept in "machineid.txt": made once, reused while valid,
// replaced (and the old file set aside) when the file holds no id.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <unistd.h>

#include "kit/data_dir.hpp"
#include "platform/sysinfo.hpp"

namespace cloudapi {

using cloudapi::kit::get_data_dir;
using cloudapi::platform::load_or_create_machine_id;
using cloudapi::platform::machine_id;

namespace {

namespace fs = std::filesystem;

// Checks the 8-4-4-4-12 layout with lower-case digits. The length is tested first, which keeps the
// fixed indexes in range.
bool is_lower_uuid(const std::string& text) {
    if (text.size() != 36) {
        return false;
    }
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
        const char c = text[i];
        const bool ok = hyphen_place ? c == '-' : ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
        if (!ok) {
            return false;
        }
    }
    // Index 14 is the first digit of the third group, the 4 in "0f8fad5b-d9cb-469f-...". The
    // variant digit at index 19 is not checked.
    return text[14] == '4';  // version 4
}

// Binary mode keeps line ends as stored, so that stray "\r\n" bytes show in comparisons. A file
// that cannot be opened reads as an empty string.
std::string read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void write_bytes(const fs::path& path, const std::string& bytes) {
    // Truncates any earlier content. The temporary stream is closed when the statement ends, so
    // the bytes are in the file before the code under test opens it.
    std::ofstream(path, std::ios::binary) << bytes;
}

// Gives each test a folder named after the process and the test, so that tests running in parallel
// do not meet in one file.
class MachineIdFile : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("tavrin-machineid-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clears what an interrupted run with the same process number may have left; an old .bad
        // file would shift the numbering checked below.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        file_ = dir_ / "machineid.txt";
    }
    void TearDown() override { fs::remove_all(dir_); }

    fs::path dir_;
    fs::path file_;
};

TEST_F(MachineIdFile, MissingFileGetsNewIdStoredWithoutLineEnd) {
    const std::string id = load_or_create_machine_id(file_);
    EXPECT_TRUE(is_lower_uuid(id)) << id;
    EXPECT_EQ(read_bytes(file_), id);
    // The second call must find the id in the file, as a newly made one would differ.
    EXPECT_EQ(load_or_create_machine_id(file_), id);
}

TEST_F(MachineIdFile, StoredIdIsReusedAndFileLeftAlone) {
    const std::string stored = "0f8fad5b-d9cb-469f-a165-70867728950e";
    for (const std::string& content : {stored, stored + "\n", stored + "\r\n", " " + stored + " "}) {
        write_bytes(file_, content);
        EXPECT_EQ(load_or_create_machine_id(file_), stored) << content;
        // Whitespace around the id is tolerated when reading, and the file is not rewritten in
        // trimmed form.
        EXPECT_EQ(read_bytes(file_), content);
    }
}

TEST_F(MachineIdFile, FileWithoutIdIsSetAsideAndReplaced) {
    // The cases cover wrong length, wrong separator, a non-hex digit and two ids in one file. The
    // last one passes its length of 4 because the bytes contain a NUL, where a plain literal would
    // end.
    const std::string garbage_cases[] = {
        "",
        "\n",
        "hello",
        "0f8fad5b-d9cb-469f-a165-70867728950",     // one digit short
        "0f8fad5bxd9cb-469f-a165-70867728950e",    // separator wrong
        "0f8fad5b-d9cb-469f-a165-70867728950g",    // not hex
        "0f8fad5b-d9cb-469f-a165-70867728950e\n0f8fad5b-d9cb-469f-a165-70867728950e",
        std::string("\xff\xfe\x00\x01", 4),
    };
    // Counts the files set aside so far, all in the same folder: the first is "machineid.txt.bad",
    // the second "machineid.txt.bad.1", and the eighth ends in ".7".
    int copy = 0;
    for (const std::string& garbage : garbage_cases) {
        write_bytes(file_, garbage);
        const std::string id = load_or_create_machine_id(file_);
        EXPECT_TRUE(is_lower_uuid(id)) << garbage;
        EXPECT_EQ(read_bytes(file_), id) << garbage;
        // Each bad file is kept beside the earlier ones.
        const std::string bad = copy == 0 ? "machineid.txt.bad" : "machineid.txt.bad." + std::to_string(copy);
        EXPECT_EQ(read_bytes(dir_ / bad), garbage);
        ++copy;
    }
}

TEST_F(MachineIdFile, UnwritableFolderStillGivesAnId) {
    // A missing parent folder makes the write fail for every user, while a read-only folder would
    // not stop root.
    const fs::path missing = dir_ / "absent" / "machineid.txt";
    const std::string first = load_or_create_machine_id(missing);
    EXPECT_TRUE(is_lower_uuid(first));
    EXPECT_FALSE(fs::exists(missing.parent_path()));
    // Nothing could be stored, so the next start makes another one.
    EXPECT_NE(load_or_create_machine_id(missing), first);
}

TEST(MachineIdSingleton, LivesInTheDataFolder) {
    const std::string& id = machine_id();
    EXPECT_TRUE(is_lower_uuid(id));
    EXPECT_EQ(read_bytes(get_data_dir() / "machineid.txt"), id);
    // The same address twice shows that one object is returned by reference and not made anew on
    // each call.
    EXPECT_EQ(&machine_id(), &id);
}

}  // namespace
}  // namespace cloudapi
