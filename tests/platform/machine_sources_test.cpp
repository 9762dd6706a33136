// Readers of the hardware-id sources: the machine GUID files, the processor
// serial in cpuinfo and the network adapters.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

#include "platform/cpu_serial.hpp"
#include "platform/machine_guid.hpp"
#include "platform/net_adapters.hpp"
#include "platform/sysinfo.hpp"

namespace cloudapi::platform {
namespace {

namespace fs = std::filesystem;

// A line is cut at its colons. The trimmed first part must equal "Serial", the trimmed second part
// is the value, and further parts are dropped: "  Serial : a : b" gives "a".
TEST(CpuSerial, FirstLineWhoseFirstPartIsExactlySerial) {
    struct Case {
        std::string text;
        std::optional<std::string> serial;
    };
    // A line that does not fit, or fits but has no value, does not end the search: "Serial Number:
    // 42" is passed over and "Serial : 7" below it gives "7". In "Model : Serial : 5" the word
    // stands in the second part, so it does not count.
    const std::vector<Case> cases = {
        {"processor\t: 0\nSerial\t: 000000001234abcd\n", "000000001234abcd"},
        {"Serial\t: 000000001234abcd\r\nModel\t: x\r\n", "000000001234abcd"},
        {"Serial Number: 42\n", std::nullopt},
        {"Serial Number: 42\nSerial : 7\n", "7"},
        {"Serial\t:\nSerial : second\n", "second"},
        {"Serial\n", std::nullopt},
        {"  Serial : a : b\n", "a"},
        {"Model : Serial : 5\n", std::nullopt},
        {"Serial : last line without end", "last line without end"},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(cpu_serial_from_text(c.text), c.serial) << c.text;
    }
}

class TempFolder : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("tavrin-sources-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    // Returns the path so that a test can write a file and pass it on in one expression. The
    // stream is closed before the return.
    fs::path write(const std::string& name, const std::string& bytes) {
        std::ofstream(dir_ / name, std::ios::binary) << bytes;
        return dir_ / name;
    }

    fs::path dir_;
};

TEST_F(TempFolder, CpuSerialFileThatIsNotUtf8GivesNone) {
    EXPECT_EQ(read_cpu_serial(write("ok", "Serial : 12\n")), "12");
    // One 0xFF byte on a later line voids the whole file, although the serial line itself is well
    // formed.
    EXPECT_EQ(read_cpu_serial(write("bad", "Serial : 12\n\xff\n")), std::nullopt);
    EXPECT_EQ(read_cpu_serial(dir_ / "missing"), std::nullopt);
}

TEST_F(TempFolder, MachineGuidFromFirstFileWithText) {
    const fs::path missing = dir_ / "missing";
    // A lone line end counts as no text, so the search moves on to the next path just as it does
    // for a missing file.
    const fs::path empty = write("empty", "\n");
    const fs::path id = write("id", "3d1219c7c4c5404aaa1f6d2a48adfda4\n");
    const fs::path other = write("other", "ffff\n");
    // The order of the paths is the order of preference: id and other both hold text, and the
    // earlier one must win.
    const std::vector<fs::path> first_missing = {missing, id, other};
    const std::vector<fs::path> first_empty = {empty, id};
    const std::vector<fs::path> none = {missing, empty};
    EXPECT_EQ(read_machine_guid(first_missing), "3d1219c7c4c5404aaa1f6d2a48adfda4");
    EXPECT_EQ(read_machine_guid(first_empty), "3d1219c7c4c5404aaa1f6d2a48adfda4");
    EXPECT_EQ(read_machine_guid(none), std::nullopt);
}

TEST(NetAdapters, MacTextIsTwelveLowerHexDigits) {
    // Each byte takes two digits with its leading zero kept, so 0x0d gives "0d" and 0x01 gives
    // "01", with no separators.
    EXPECT_EQ(mac_text({0x00, 0x15, 0x5d, 0x01, 0xa2, 0xb3}), "00155d01a2b3");
    EXPECT_EQ(mac_text({0xff, 0xee, 0x0d, 0xc0, 0x01, 0x0f}), "ffee0dc0010f");
}

// The kernel's own view of an interface's address, as 12 hex digits, when it
// is a 6-byte one.
std::optional<std::string> sysfs_mac(const std::string& name) {
    std::ifstream in("/sys/class/net/" + name + "/address");
    std::string text;
    // Six pairs of digits and five colons make 17 characters; taking out the colons leaves 12.
    // Other lengths belong to addresses of another size and give none.
    if (!(in >> text) || text.size() != 17) {
        return std::nullopt;
    }
    std::erase(text, ':');
    return text;
}

// Runs against the adapters of the machine it is on, so it checks properties and not fixed values.
TEST(NetAdapters, MapHoldsIpv4AdaptersWithTheirPhysicalAddresses) {
    const auto macs = cloudapi::platform::get_adapter_macs();
    EXPECT_EQ(macs.count("lo"), 0U);
    for (const auto& [name, mac] : macs) {
        ASSERT_EQ(mac.size(), 12U) << name;
        EXPECT_EQ(mac.find_first_not_of("0123456789abcdef"), std::string::npos) << mac;
        // Compared only where sysfs offers a 6-byte address; other adapters pass on the format
        // checks alone.
        if (auto expected = sysfs_mac(name)) {
            EXPECT_EQ(mac, *expected) << name;
        }
    }
    const auto adapters = list_ipv4_adapters();
    ASSERT_TRUE(adapters.has_value());
    // Equal sizes mean that the map neither drops a listed adapter nor adds one of its own.
    EXPECT_EQ(adapters->size(), macs.size());
}

}  // namespace
}  // namespace cloudapi::platform
