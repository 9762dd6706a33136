/*
 * Checks which parts of a moved source may be deleted once its copy is done. The choice is made
 * from three things alone: the source path, the items a walk of it met, and the paths that must be
 * kept. No disk is touched; the items are made up. Results are compared with their order.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "jobs/move_leftovers.hpp"

namespace cloudapi {

using cloudapi::jobs::WalkedItem;
using cloudapi::jobs::moved_source_removal;

namespace {

std::vector<std::string> paths_of(const std::vector<WalkedItem>& items) {
    std::vector<std::string> paths;
    for (const auto& item : items) paths.push_back(item.path);
    return paths;
}

TEST(MoveLeftovers, OnlyCopiedFilesAndTheFoldersAboveThemAreCandidates) {
    // The walk of /a/m: x.txt, d (holding y.txt and e, which holds z.txt),
    // f (holding w.txt).
    const std::vector<WalkedItem> walked = {
        {"/a/m/x.txt", false, 1, 10}, {"/a/m/d", true},          {"/a/m/f", true},
        {"/a/m/d/y.txt", false, 2, 20}, {"/a/m/d/e", true},      {"/a/m/f/w.txt", false, 3, 30},
        {"/a/m/d/e/z.txt", false, 4, 40}};
    struct Case {
        const char* name;
        std::vector<std::string> kept;
        std::vector<std::string> files;
        std::vector<std::string> folders;
    };
    // Files come in the order of the walk, folders deepest first, so that /a/m/d/e goes before
    // /a/m/d and the source last. A kept file takes only itself off the list: with x.txt kept,
    // /a/m is still named, so a listed folder may not be empty. A kept folder takes itself and all
    // below it off, as /a/m/f does with w.txt.
    const std::vector<Case> cases = {
        {"everything arrived",
         {},
         {"/a/m/x.txt", "/a/m/d/y.txt", "/a/m/f/w.txt", "/a/m/d/e/z.txt"},
         {"/a/m/d/e", "/a/m/d", "/a/m/f", "/a/m"}},
        {"a file at the top was skipped",
         {"/a/m/x.txt"},
         {"/a/m/d/y.txt", "/a/m/f/w.txt", "/a/m/d/e/z.txt"},
         {"/a/m/d/e", "/a/m/d", "/a/m/f", "/a/m"}},
        {"a folder could not be listed",
         {"/a/m/f"},
         {"/a/m/x.txt", "/a/m/d/y.txt", "/a/m/d/e/z.txt"},
         {"/a/m/d/e", "/a/m/d", "/a/m"}},
        {"the source itself failed", {"/a/m"}, {}, {}},
        {"a kept path outside the source keeps everything", {"/a/other"}, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto removal = moved_source_removal("/a/m", true, walked, c.kept);
        EXPECT_EQ(paths_of(removal.files), c.files);
        EXPECT_EQ(removal.folders, c.folders);
    }
    // Each file comes with the size and time the walk saw.
    const auto all = moved_source_removal("/a/m", true, walked, {});
    // The last file is /a/m/d/e/z.txt, walked with size 4 and time 40.
    EXPECT_EQ(all.files.back().size, 4u);
    EXPECT_EQ(all.files.back().write_time, 40u);
}

TEST(MoveLeftovers, ASingleFileGoesOnlyWhenItArrived) {
    const std::vector<WalkedItem> walked = {{"/a/f.txt", false, 5, 50}};
    EXPECT_EQ(paths_of(moved_source_removal("/a/f.txt", false, walked, {}).files),
              std::vector<std::string>{"/a/f.txt"});
    // The folder holding the file, /a, is not part of the source and must not be named.
    EXPECT_TRUE(moved_source_removal("/a/f.txt", false, walked, {}).folders.empty());
    EXPECT_TRUE(moved_source_removal("/a/f.txt", false, walked, {"/a/f.txt"}).files.empty());
    // Not met by the walk (gone before its copy was queued): nothing to delete.
    EXPECT_TRUE(moved_source_removal("/a/f.txt", false, {}, {}).files.empty());
}

}  // namespace
}  // namespace cloudapi
