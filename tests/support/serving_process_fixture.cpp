/*
 * Brings up one process per case; the token is read only after the ready line has been seen.
 */
#include "support/serving_process_fixture.hpp"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <vector>

namespace cloudapi::testing {

void ServingProcessFixture::SetUp() {
    namespace fs = std::filesystem;
    home_ = fs::path(std::getenv("TAVRIN_HOME")) / ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::create_directories(home_);
    port_ = free_tcp_port();
    // The extra lines directly follow http_port, so they stay in the same table. The temporary
    // stream closes at the end of this statement, before the process starts.
    std::ofstream(home_ / "config.toml") << "[webconfig]\nhttp_port = " << port_ << "\n" << extra_web_config();
    run_ = std::make_unique<ExecutableRun>(home_, std::vector<std::string>{"Start-Service", "1"});
    ASSERT_TRUE(run_->wait_for_output("system initialized!")) << run_->output();
    std::ifstream token_file(home_ / "device_token.txt");
    token_ = std::string((std::istreambuf_iterator<char>(token_file)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(token_.empty());
}

}  // namespace cloudapi::testing
