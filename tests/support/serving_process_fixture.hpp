// A test that starts the real serving process ("Start-Service 1") before
// each case, in a data folder named after the case, its web server on a
// free port, and holds the device token the process wrote.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "support/executable_run.hpp"

namespace cloudapi::testing {

class ServingProcessFixture : public ::testing::Test {
protected:
    void SetUp() override;
    // More lines for the [webconfig] table; called once `home_` exists.
    virtual std::string extra_web_config() { return {}; }

    std::filesystem::path home_;
    std::uint16_t port_ = 0;
    std::string token_;
    std::unique_ptr<ExecutableRun> run_;
};

}  // namespace cloudapi::testing
