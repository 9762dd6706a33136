// System facts: operating system, processes, processors, disk space, the
// local address, and the clean-up of text the system hands over.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <boost/asio/ip/address_v4.hpp>
#include <unistd.h>

#include "platform/local_address.hpp"
#include "platform/os_info.hpp"
#include "platform/os_text.hpp"
#include "platform/processes.hpp"
#include "platform/system_resources.hpp"
#include "platform/sysinfo.hpp"

namespace cloudapi::platform {

using cloudapi::kit::ErrorKind;
using cloudapi::kit::is_valid_utf8;
using cloudapi::kit::utf8_lossy;

namespace {

// A sequence cut short counts as one error, while a byte that can't belong to a valid sequence is
// replaced by itself. So E2 82, a good start lacking its last byte, gives one mark. ED A0 80 gives
// three: A0 may not follow ED, which leaves each of the three bytes invalid alone.
TEST(OsText, InvalidSequencesBecomeOneReplacementEach) {
    struct Case {
        std::string bytes;
        std::string text;
    };
    // U+FFFD, the replacement character, encoded in UTF-8.
    const std::string r = "\xEF\xBF\xBD";
    // The literal with FF is split before "b" because a hex escape takes every hex digit that
    // follows, and "b" is one.
    const std::vector<Case> cases = {
        {"plain", "plain"},
        {"\xC3\xA9\xE2\x89\xA0\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x89\xA0\xF0\x9F\x98\x80"},
        {"a\xFF" "b", "a" + r + "b"},
        {"\xE2\x82", r},                 // cut short: one replacement
        {"\xE2\x82x", r + "x"},
        {"\xC0\xAF", r + r},             // overlong
        {"\xED\xA0\x80", r + r + r},     // surrogate
        {"\xF4\x90\x80\x80", r + r + r + r},  // beyond U+10FFFF
        {"\x80", r},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(utf8_lossy(c.bytes), c.text) << c.bytes;
        // Valid input must come back unchanged and invalid input must not, so the table needs no
        // separate column for validity.
        EXPECT_EQ(is_valid_utf8(c.bytes), c.bytes == c.text) << c.bytes;
    }
}

TEST(OsText, TrimRemovesAsciiWhiteSpaceAtBothEnds) {
    EXPECT_EQ(trim_white_space(" \t\r\n a b \v\f"), "a b");
    EXPECT_EQ(trim_white_space(" \n "), "");
    EXPECT_EQ(trim_white_space(""), "");
}

TEST(OsInfo, DescribesTheRunningSystem) {
    const OsInfo info = read_os_info();
    EXPECT_EQ(info.name, "linux");
    EXPECT_FALSE(info.version.empty());
    EXPECT_FALSE(info.architecture.empty());
    const std::string text = describe_os(info);
    // Only the two ends are compared, since the edition between them depends on the host and may
    // be empty.
    EXPECT_TRUE(text.starts_with("linux " + info.version)) << text;
    EXPECT_TRUE(text.ends_with(" on " + info.architecture)) << text;
}

// An empty edition drops its parentheses too; an edition with parentheses of its own is nested as
// it stands.
TEST(OsInfo, EditionPartOnlyWhenKnown) {
    EXPECT_EQ(describe_os({"linux", "6.1.0", "Debian GNU/Linux 12 (bookworm)", "x86_64"}),
              "linux 6.1.0 (Debian GNU/Linux 12 (bookworm)) on x86_64");
    EXPECT_EQ(describe_os({"linux", "6.1.0", "", "aarch64"}), "linux 6.1.0 on aarch64");
}

// A non-empty PRETTY_NAME wins; otherwise NAME is used, followed by VERSION when there is one.
// Commented lines and lines without an equals sign give nothing.
TEST(OsInfo, EditionFromOsRelease) {
    struct Case {
        std::string text;
        std::string edition;
    };
    const std::vector<Case> cases = {
        {"NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n",
         "Debian GNU/Linux 12 (bookworm)"},
        {"PRETTY_NAME='Single quoted'\n", "Single quoted"},
        {"PRETTY_NAME=\"Say \\\"hi\\\" \\\\ \\$x\"\n", "Say \"hi\" \\ $x"},
        {"# PRETTY_NAME=commented\nNAME=Alpine\nVERSION=3.19\n", "Alpine 3.19"},
        {"NAME=Arch\n", "Arch"},
        {"PRETTY_NAME=\"\"\nNAME=Fallback\n", "Fallback"},
        {"garbage without equals\n", ""},
        {"", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(os_release_edition(c.text), c.edition) << c.text;
    }
}

TEST(Processes, OwnProcessIsSeen) {
    const auto pid = static_cast<std::uint32_t>(::getpid());
    EXPECT_TRUE(process_exists(pid));
    // Ties the test to the name its executable runs under, so renaming the test program means
    // changing this too.
    EXPECT_EQ(process_name(pid), "test_platform");
    const auto usage = read_process_usage(pid);
    ASSERT_TRUE(usage.has_value());
    EXPECT_GT(usage->memory_bytes, 0U);
}

TEST(Processes, ProcessorTimeGrowsWithWork) {
    const auto pid = static_cast<std::uint32_t>(::getpid());
    const auto before = read_process_usage(pid);
    ASSERT_TRUE(before.has_value());
    auto after = before;
    // Volatile keeps the compiler from dropping the busy work, without which processor time might
    // hardly grow.
    volatile std::uint64_t sink = 0;
    // Processor time may advance in coarse steps, so one round of work may not show. The loop also
    // ends when a reading fails, which the assertion after it reports.
    while (after && after->cpu_time <= before->cpu_time) {
        for (int i = 0; i < 1'000'000; ++i) {
            sink = sink + static_cast<std::uint64_t>(i);
        }
        after = read_process_usage(pid);
    }
    ASSERT_TRUE(after.has_value());
    EXPECT_GT(after->cpu_time, before->cpu_time);
}

TEST(Processes, UnknownProcessIsAbsent) {
    // The largest signed 32-bit value, far above the highest pid Linux hands out. Pid 0 is tried
    // as well because kill() takes it to mean the caller's own process group, not a process.
    constexpr std::uint32_t kNoSuchPid = 0x7FFFFFFF;
    for (std::uint32_t pid : {0U, kNoSuchPid}) {
        EXPECT_FALSE(process_exists(pid)) << pid;
        EXPECT_EQ(process_name(pid), std::nullopt) << pid;
        EXPECT_EQ(read_process_usage(pid), std::nullopt) << pid;
    }
}

TEST(Processes, UsagePercentOverAnInterval) {
    using std::chrono::milliseconds;
    // Processor time used is divided by elapsed time: 50 ms over 200 ms is 25%. 400 ms gives 200%,
    // as several cores may work at once and there is no cap at 100. A zero interval, or a counter
    // that went backwards, gives 0.
    const ProcessUsage start{milliseconds(1000), 0};
    EXPECT_DOUBLE_EQ(cpu_usage_percent(start, {milliseconds(1050), 0}, milliseconds(200)), 25.0);
    EXPECT_DOUBLE_EQ(cpu_usage_percent(start, {milliseconds(1400), 0}, milliseconds(200)), 200.0);
    EXPECT_DOUBLE_EQ(cpu_usage_percent(start, {milliseconds(1400), 0}, milliseconds(0)), 0.0);
    EXPECT_DOUBLE_EQ(cpu_usage_percent(start, {milliseconds(900), 0}, milliseconds(200)), 0.0);
}

TEST(SystemResources, ProcessorsAndDiskSpace) {
    EXPECT_GE(logical_processor_count(), 1U);
    const auto space = disk_space(std::filesystem::temp_directory_path());
    ASSERT_TRUE(space.has_value());
    EXPECT_GT(space->total_bytes, 0U);
    EXPECT_LE(space->free_bytes, space->total_bytes);
    // Free space can include blocks reserved for root, which available space leaves out, hence
    // this order.
    EXPECT_LE(space->available_bytes, space->free_bytes);
    const auto missing = disk_space("/no/such/folder/here");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().kind(), ErrorKind::Io);
}

TEST(LocalAddress, AddressTowardsLoopback) {
    const std::vector<boost::asio::ip::address_v4> targets = {
        boost::asio::ip::make_address_v4("127.0.0.1")};
    EXPECT_EQ(local_ipv4_address_towards(targets), "127.0.0.1");
    // With no target to route towards there is no address to report.
    EXPECT_EQ(local_ipv4_address_towards({}), std::nullopt);
}

TEST(LocalAddress, PublicRouteGivesDottedAddressOrNone) {
    const auto address = cloudapi::platform::local_ip_address();
    // A host without a suitable route is accepted, so the test also passes offline; only a
    // malformed address fails.
    if (address) {
        boost::system::error_code ec;
        boost::asio::ip::make_address_v4(*address, ec);
        EXPECT_FALSE(ec) << *address;
    }
}

}  // namespace
}  // namespace cloudapi::platform
