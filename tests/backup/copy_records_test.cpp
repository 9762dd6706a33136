// The copy test of a backup: a destination file is the same as its source
// only when the source still reads as it did when that file was copied.
#include <gtest/gtest.h>

#include "jobs/backup/copy_records.hpp"

namespace cloudapi::jobs::backup {
namespace {

TEST(BackupCopyTest, TheRecordDecidesWhateverTheDestinationTimeSays) {
    const CopiedFrom copied{100, 5000};
    struct Case {
        const char* name;
        std::optional<CopiedFrom> known;
        CopiedFrom source;
        std::uint64_t existing_size;
        FileTime existing_time;
        bool differs;
    };
    const std::vector<Case> cases = {
        {"unchanged since its copy", copied, copied, 100, 9000, false},
        {"same size, older time (cp -p, tar x)", copied, {100, 4000}, 100, 9000, true},
        {"same size, newer time (edited during its copy)", copied, {100, 6000}, 100, 9000, true},
        {"another size", copied, {101, 5000}, 100, 9000, true},
        {"the destination file changed size", copied, copied, 99, 9000, true},
        {"no record: same size, source older", std::nullopt, {100, 4000}, 100, 9000, false},
        {"no record: same size, same time", std::nullopt, {100, 9000}, 100, 9000, false},
        {"no record: same size, source newer", std::nullopt, {100, 9001}, 100, 9000, true},
        {"no record: another size", std::nullopt, {7, 1}, 100, 9000, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(source_differs(c.known, c.source, c.existing_size, c.existing_time), c.differs) << c.name;
    }
}

}  // namespace
}  // namespace cloudapi::jobs::backup
