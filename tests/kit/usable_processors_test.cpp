/*
 * Checks how a cgroup CPU quota becomes a number of processors, and that the reported count stays
 * between one and what the affinity mask allows.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>

#include <sched.h>

#include "kit/usable_processors.hpp"

namespace {

using cloudapi::kit::processors_of_cpu_max;

// Quota divided by period, rounded up: 150000 / 100000 is 1.5 and gives 2. A zero, a missing
// period or text that is no number gives no limit.
TEST(UsableProcessors, CgroupQuotaInWholeProcessors) {
    const struct {
        std::string text;
        std::optional<unsigned> processors;
    } cases[] = {
        {"max 100000\n", std::nullopt},
        {"200000 100000\n", 2u},
        {"150000 100000", 2u},    // a part of a processor still gets a worker
        {"50000 100000\n", 1u},
        {"100000 100000", 1u},
        {"0 100000", std::nullopt},
        {"100000 0", std::nullopt},
        {"", std::nullopt},
        {"abc 100000", std::nullopt},
        {"200000", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(processors_of_cpu_max(c.text), c.processors) << c.text;
}

TEST(UsableProcessors, NoMoreThanTheAffinityMaskAllows) {
    cpu_set_t set;
    CPU_ZERO(&set);
    // Pid 0 asks for the calling thread's own mask.
    ASSERT_EQ(::sched_getaffinity(0, sizeof(set), &set), 0);
    const unsigned count = cloudapi::kit::usable_processor_count();
    EXPECT_GE(count, 1u);
    EXPECT_LE(count, static_cast<unsigned>(CPU_COUNT(&set)));
}

}  // namespace
