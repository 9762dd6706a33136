/*
 * Builds what the 115 web tests have in common: one cipher per process, accounts that share its
 * constants, entries bound to such an account, and files traded with the openssl command line. The
 * cipher is made on first use and its constants are put behind one shared pointer, which
 * web115_account hands to each account it makes. A test usually writes its input with write_bytes
 * into its web115_test_dir, names that path in the text for run_openssl and compares the bytes
 * that come back.
 */
#include "api115/web115_fixture.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <system_error>

#include <unistd.h>

#include "vfs/entry/entry.hpp"

namespace cloudapi::testing {

using cloudapi::vfs::entry::Entry;
using cloudapi::vfs::entry::EntryAttr;
using cloudapi::vfs::entry::EntryPtr;
using cloudapi::vfs::entry::FileType;
using cloudapi::vfs::entry::TextCell;

const Cloud115TestCipher& web115_test_cipher() {
    static const Cloud115TestCipher cipher = make_cloud115_test_cipher();
    return cipher;
}

std::shared_ptr<const storages::api115::Cloud115Cipher> web115_test_constants() {
    static const auto constants = std::make_shared<const storages::api115::Cloud115Cipher>(web115_test_cipher().constants);
    return constants;
}

std::shared_ptr<storages::api115::Cloud115API> web115_account(const SessionCookies& cookies) {
    std::vector<std::pair<std::string, std::string>> list{
        {"CID", cookies.cid}, {"UID", cookies.uid}, {"SEID", cookies.seid}};
    // With kid set to nullopt the account gets no KID cookie at all, which differs from an empty
    // one.
    if (cookies.kid) list.emplace_back("KID", *cookies.kid);
    return cookie_session_account(list, web115_test_constants());
}

EntryPtr web115_entry(const storages::api115::Cloud115API& api, const std::string& id, const std::string& name, bool folder,
                      std::optional<std::string> pick_code) {
    EntryAttr attr = EntryAttr::make(id, name, folder ? FileType::Directory : FileType::RegularFile, 0, 0, 0);
    auto entry = std::make_shared<Entry>(Entry::make(std::move(attr), api));
    if (pick_code) entry->set_optional_text(TextCell::CustomData, *pick_code);
    return entry;
}

std::filesystem::path web115_test_dir() {
    // There is test info only while a test runs, so call this from a test body or its SetUp, with
    // TAVRIN_HOME set.
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    auto dir = std::filesystem::path(std::getenv("TAVRIN_HOME")) /
               (std::string("web115-") + info->test_suite_name() + "-" + info->name());
    // Clears what an earlier run left. A second call in the same test therefore also wipes what
    // the first one stored.
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir;
}

std::vector<std::uint8_t> run_openssl(const std::string& args) {
    // Its warnings go aside, so that they never mix with the bytes it gives.
    const auto errors = std::filesystem::temp_directory_path() / ("openssl-" + std::to_string(::getpid()) + ".err");
    const std::string command = "openssl " + args + " 2>" + errors.string();
    FILE* pipe = ::popen(command.c_str(), "r");
    std::vector<std::uint8_t> out;
    if (!pipe) {
        ADD_FAILURE() << "cannot run " << command;
        return out;
    }
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.insert(out.end(), buffer, buffer + n);
    // pclose waits for the command to end, so the error file is complete when it is read below.
    // After a failure the bytes gathered so far are still returned.
    const int status = ::pclose(pipe);
    if (status != 0) {
        const auto said = read_bytes(errors);
        ADD_FAILURE() << command << " failed: " << std::string(said.begin(), said.end());
    }
    std::error_code ignored;
    std::filesystem::remove(errors, ignored);
    return out;
}

void write_bytes(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
    // The stream is a temporary: it closes, and so flushes, at the end of this statement, and a
    // later openssl call sees the whole file.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
}

std::vector<std::uint8_t> read_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace cloudapi::testing
