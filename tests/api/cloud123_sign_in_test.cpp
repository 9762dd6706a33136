// A 123pan account signed in over the API of the real executable against
// the fake platform: refused tokens register nothing, good ones add the
// account under its uid and nickname, its files list and read, and a
// restart restores it, whose background refresh fetches its nickname again.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "api/api_service.hpp"
#include "api/scoped_env.hpp"
#include "support/fake_123pan.hpp"

namespace {

using api_test::RunningService;
using api_test::ScopedEnv;
using cloudapi::testing::Fake123pan;

TEST(Cloud123SignIn, AddedListedAndRestoredAfterARestart) {
    if (!api_test::python_grpc_available()) GTEST_SKIP() << "python3-grpcio is missing";
    Fake123pan pan;
    const auto docs = pan.add_folder(0, "docs");
    pan.add_file(docs, "hello.txt", "hello from 123pan");
    ScopedEnv api_env("CLOUD123_API_SERVER_URL", pan.endpoints().api_base);
    ScopedEnv relay_env("TOKEN_RELAY_URL", pan.endpoints().relay_base);
    ScopedEnv no_service("QUILMAR_URL", "");

    RunningService service("cloud123-sign-in");
    const auto tokens = pan.tokens();
    const std::map<std::string, std::string> env = {{"ACCESS_TOKEN", tokens.access_token},
                                                    {"REFRESH_TOKEN", tokens.refresh_token}};
    service.start();
    auto env_add = env;
    env_add["PHASE"] = "add";
    const auto added = service.python("cloud123_sign_in", env_add);
    EXPECT_EQ(added.exit_code, 0) << added.output << service.run()->output();
    EXPECT_EQ(service.stop(), 0);

    service.start();
    auto env_back = env;
    env_back["PHASE"] = "restarted";
    const auto restored = service.python("cloud123_sign_in", env_back);
    EXPECT_EQ(restored.exit_code, 0) << restored.output << service.run()->output();
    EXPECT_EQ(service.stop(), 0);
}

}  // namespace
