#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "jobs/move_leftovers.hpp"

namespace cloudapi {
namespace {

TEST(MoveLeftovers, OnlyItemsWithNothingKeptBelowThemAreDeleted) {
    // The walk of /a/m: x.txt, d (holding y.txt and e, which holds z.txt),
    // f (holding w.txt).
    const std::vector<std::string> walked = {"/a/m/x.txt", "/a/m/d", "/a/m/f",   "/a/m/d/y.txt",
                                             "/a/m/d/e",   "/a/m/f/w.txt", "/a/m/d/e/z.txt"};
    struct Case {
        const char* name;
        std::vector<std::string> kept;
        std::vector<std::string> removed;
    };
    const std::vector<Case> cases = {
        {"everything arrived", {}, {"/a/m"}},
        {"a file at the top was skipped", {"/a/m/x.txt"}, {"/a/m/d", "/a/m/f"}},
        {"a deep file was skipped", {"/a/m/d/e/z.txt"}, {"/a/m/x.txt", "/a/m/f", "/a/m/d/y.txt"}},
        {"two kept items share their folders",
         {"/a/m/d/e/z.txt", "/a/m/d/y.txt"},
         {"/a/m/x.txt", "/a/m/f"}},
        {"a folder could not be listed", {"/a/m/f"}, {"/a/m/x.txt", "/a/m/d"}},
        {"the source itself failed", {"/a/m"}, {}},
        {"a kept path outside the source keeps everything", {"/a/other"}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(removable_sources("/a/m", walked, c.kept), c.removed);
    }
}

TEST(MoveLeftovers, ASingleFileGoesOnlyWhenItArrived) {
    EXPECT_EQ(removable_sources("/a/f.txt", {}, {}), std::vector<std::string>{"/a/f.txt"});
    EXPECT_TRUE(removable_sources("/a/f.txt", {}, {"/a/f.txt"}).empty());
}

}  // namespace
}  // namespace cloudapi
