// litmus, the WebDAV conformance suite, against the running service's
// share over a local folder. Two refusals are on purpose: properties other
// than the files' own cannot be set (every PROPPATCH fails), and a COPY
// within one folder, which would only change the name, is forbidden. The
// litmus tests that stand on either may fail; every other one must pass.
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <sstream>

#include "dav_server/dav_service.hpp"

namespace dav_test {
namespace {

// suite/test names litmus may fail here, with the refusal behind them.
const std::set<std::string> kRefusedOnPurpose = {
    // COPY within one collection.
    "copymove/copy_simple", "copymove/copy_overwrite", "copymove/copy_coll",
    "copymove/copy_shallow",  // its MKCOL meets the folder copy_coll left
    "copymove/move_coll",     // starts with a COPY within the collection
    "locks/copy",
    // Dead properties.
    "props/propset", "props/propmanyns", "props/propget", "locks/owner_modify",
};

std::set<std::string> failed_tests(const std::string& output) {
    static const std::regex suite(R"(^-> running `(\w+)')");
    static const std::regex failure(R"(^\s*\d+\.\s+(\w+)\.+\s.*FAIL)");
    std::set<std::string> failed;
    std::string current;
    std::istringstream lines(output);
    std::string line;
    std::smatch match;
    while (std::getline(lines, line)) {
        if (std::regex_search(line, match, suite)) current = match[1];
        if (std::regex_search(line, match, failure)) failed.insert(current + "/" + match[1].str());
    }
    return failed;
}

TEST(DavLitmus, PassesEverySuiteButTheDeliberateRefusals) {
    if (run_command("command -v litmus").exit_code != 0) GTEST_SKIP() << "litmus is not installed";
    DavService service("litmus");
    service.start();
    const auto run = run_command("cd " + shell_quoted(service.home().string()) +
                                 " && TESTS='basic copymove props locks http' litmus -k " +
                                 shell_quoted(service.url() + "/local/") + " any " +
                                 shell_quoted(service.device_token()));
    for (const char* suite : {"basic", "copymove", "props", "locks", "http"}) {
        EXPECT_NE(run.output.find(std::string("<- summary for `") + suite + "'"), std::string::npos)
            << suite << " did not run:\n" << run.output;
    }
    for (const std::string& name : failed_tests(run.output)) {
        EXPECT_TRUE(kRefusedOnPurpose.contains(name)) << name << " failed:\n" << run.output;
    }
}

}  // namespace
}  // namespace dav_test
