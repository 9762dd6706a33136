// The hardware id chosen by the device-type selector, and the device digest.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <unistd.h>

#include "platform/cpu_serial.hpp"
#include "platform/machine_guid.hpp"
#include "support/inheritable_listener.hpp"
#include "platform/sysinfo.hpp"

namespace cloudapi {

using cloudapi::platform::device_digest;
using cloudapi::platform::device_digest_of;
using cloudapi::platform::get_adapter_macs;
using cloudapi::platform::hardware_id;
using cloudapi::platform::hardware_id_for;
using cloudapi::platform::machine_id;

namespace {

namespace fs = std::filesystem;

// None of these matches a selector in full: matching is case-sensitive, "mac" needs the name of an
// existing adapter after it, and "sysprop" needs its dot and a property name part.
TEST(HardwareId, SelectorsWithoutSourceGiveNone) {
    const std::string no_source[] = {
        "", "windows", "cpu", "mac", "macno-such-adapter", "Mac", "MACeth0", "sysprop", "serial",
    };
    for (const std::string& selector : no_source) {
        EXPECT_EQ(hardware_id_for(selector), std::nullopt) << selector;
    }
}

// nullopt means that no selector was given, which differs from an unknown one: it falls back to
// the machine GUID. Both sides may be empty on a machine without one.
TEST(HardwareId, AbsentSelectorReadsTheMachineGuid) {
    EXPECT_EQ(hardware_id_for(std::nullopt), platform::read_machine_guid());
}

// The expected values come from the machine itself; without adapters the loop does not run and the
// test passes.
TEST(HardwareId, MacSelectorFindsEachAdapter) {
    const auto macs = get_adapter_macs();
    for (const auto& [name, mac] : macs) {
        EXPECT_EQ(hardware_id_for("mac" + name), mac) << name;
    }
}

TEST(HardwareId, CpuSerialSelectorReadsCpuinfo) {
    EXPECT_EQ(hardware_id_for("cpuserial"), platform::read_cpu_serial());
    // Text after "cpuserial" is ignored, unlike after "mac", where it names the adapter.
    EXPECT_EQ(hardware_id_for("cpuserialextra"), platform::read_cpu_serial());
}

// A stand-in "getprop" first on PATH for the length of one test.
class FakeGetprop : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("tavrin-getprop-" + std::to_string(::getpid()));
        fs::create_directories(dir_);
        const char* path = std::getenv("PATH");
        // Copied before setenv(), which may invalidate the pointer from getenv(). nullopt records
        // that PATH was unset, so TearDown can unset it again. The old folders stay behind dir_,
        // as the scripts need tools such as readlink.
        old_path_ = path ? std::optional<std::string>(path) : std::nullopt;
        ::setenv("PATH", (dir_.string() + ":" + old_path_.value_or("/usr/bin:/bin")).c_str(), 1);
    }
    void TearDown() override {
        if (old_path_) {
            ::setenv("PATH", old_path_->c_str(), 1);
        } else {
            ::unsetenv("PATH");
        }
        fs::remove_all(dir_);
    }
    void install(const std::string& script_body) {
        const fs::path program = dir_ / "getprop";
        // The temporary stream closes at the end of this statement. Linux refuses to run a file
        // that is still open for writing.
        std::ofstream(program) << "#!/bin/sh\n" << script_body << "\n";
        fs::permissions(program, fs::perms::owner_all);
    }

    fs::path dir_;
    std::optional<std::string> old_path_;
};

TEST_F(FakeGetprop, OutputIsTrimmed) {
    install("printf '  value of %s \\r\\n\\n' \"$1\"");
    EXPECT_EQ(hardware_id_for("sysprop.ro.serialno"), "value of ro.serialno");
}

TEST_F(FakeGetprop, NameIsOneArgumentAndNeverReachesAShell) {
    // The script prints its argument count and then the first argument, so "1|" in front proves
    // that the name was not split at spaces.
    install("printf '%s|%s' \"$#\" \"$1\"");
    EXPECT_EQ(hardware_id_for("sysprop.a b;echo $(id) `x` > y"), "1|a b;echo $(id) `x` > y");
    // A shell would have taken "> y" as a redirection and created this file.
    EXPECT_FALSE(fs::exists("y"));
    EXPECT_EQ(hardware_id_for("sysprop."), "1|");
}

TEST_F(FakeGetprop, BlankOutputGivesNone) {
    // Neither the text on stderr nor the exit status 3 changes the result: blank stdout alone
    // gives none.
    install("printf ' \\n\\t'; echo ignored >&2; exit 3");
    EXPECT_EQ(hardware_id_for("sysprop.x"), std::nullopt);
}

TEST_F(FakeGetprop, InvalidUtf8IsReplaced) {
    install("printf 'a\\377b'");
    // Octal 377 is the byte 0xFF, which UTF-8 never uses; it becomes U+FFFD, the bytes EF BF BD.
    // The literal is split because "\xBDb" would read the b as another hex digit.
    EXPECT_EQ(hardware_id_for("sysprop.x"), "a\xEF\xBF\xBD" "b");
}

TEST_F(FakeGetprop, ExitStatusIsNotLookedAt) {
    install("echo value; exit 1");
    EXPECT_EQ(hardware_id_for("sysprop.x"), "value");
}

// The program holds no descriptor of this process beyond its standard
// streams: no listening socket above all.
TEST_F(FakeGetprop, HoldsNoSocketOfTheService) {
    const testing::InheritableListener listener;
    // The script lists its own descriptors; a socket among them would read "socket:[number]". The
    // listener above must stay alive until the program has run.
    install("for f in /proc/$$/fd/*; do readlink \"$f\"; done");
    const auto descriptors = hardware_id_for("sysprop.x");
    ASSERT_TRUE(descriptors.has_value());
    EXPECT_EQ(descriptors->find("socket:"), std::string::npos) << *descriptors;
}

TEST_F(FakeGetprop, MissingProgramGivesNone) {
    ::setenv("PATH", dir_.c_str(), 1);
    // install() was not called and PATH now holds just the empty folder, so a real getprop
    // elsewhere cannot be found either.
    EXPECT_EQ(hardware_id_for("sysprop.x"), std::nullopt);
}

TEST(DeviceDigest, Md5OfHardwareIdElseMachineId) {
    // This line and the next give the MD5 of "abc", once from each argument: a hardware id hides
    // the machine id, and nullopt lets it in.
    EXPECT_EQ(device_digest_of(std::string("abc"), "ignored"), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(device_digest_of(std::nullopt, "abc"), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(device_digest_of(std::string(""), "abc"), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(device_digest(), device_digest_of(hardware_id(), machine_id()));
}

}  // namespace
}  // namespace cloudapi
