// Loading stored listings back after a restart: each folder's listing hangs
// on the folder's own entry, the first child of that name in its parent's
// listing, however that listing came into memory and whatever happened to it
// since.
#include <gtest/gtest.h>

#include <functional>

#include "dir_cache_fixture.hpp"

namespace cloudapi::testing {

using cloudapi::kit::VPath;
using cloudapi::kit::block_on;

namespace {

class RestartLoad : public DirCacheFixture {
protected:
    // The id of the entry the loaded listing of `path` hangs on.
    std::string parent_id_of_loaded(const std::string& path) {
        const auto listing = cached(path, false);
        if (!listing || listing->children.empty()) return "<not loaded>";
        const auto parent = listing->children.front()->get_parent();
        return parent ? parent->get_id() : "<no parent>";
    }
    // The id of the first child named `name` in the listing of `folder`.
    std::string first_id_named(const std::string& folder, const std::string& name) {
        const auto item = cache->get_item(VPath(folder));
        if (!item) return "<no listing>";
        for (const auto& child : item->children) {
            if (child->get_name() == name) return child->get_id();
        }
        return "<none>";
    }
};

TEST_F(RestartLoad, FolderIsTheFirstChildOfItsName) {
    struct Case {
        const char* how;
        // Brings the listing of /acc into memory after the restart.
        std::function<void()> bring_parent;
    };
    const std::vector<Case> cases{
        {"loaded from the database", [this] { (void)names_at("/acc"); }},
        // The merge keeps the known children in place and appends the new
        // one: the listing is searched in full.
        {"fetched again with one more of that name",
         [this] {
             merge("/acc", {dir("d2", "dup", *acc), file("x", "a", *acc), dir("d1", "dup", *acc),
                            dir("d0", "dup", *acc)});
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.how);
        merge("/acc", {dir("d1", "dup", *acc), file("x", "a", *acc), dir("d2", "dup", *acc)});
        merge("/acc/dup", {file("f", "inner", *acc)});
        restart();
        c.bring_parent();
        const std::string first = first_id_named("/acc", "dup");
        ASSERT_NE(first, "<none>");
        EXPECT_EQ(parent_id_of_loaded("/acc/dup"), first);
    }
}

TEST_F(RestartLoad, FolderIsFoundAfterItsParentsListingLeftNameOrder) {
    struct Case {
        const char* change;
        std::function<void()> apply;
        const char* folder;
    };
    const std::vector<Case> cases{
        // An entry renamed in place, the listing untouched: "zz", "m", "z".
        {"a child renamed",
         [this] { cache->get_item(VPath("/acc"))->children.front()->set_name("zz"); },
         "m"},
        // A child added at the end: "a", "m", "z", "c".
        {"a child added",
         [this] { block_on(cache->add_item(VPath("/acc"), dir("c", "c", *acc), true)); },
         "c"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.change);
        merge("/acc", {dir("a", "a", *acc), dir("m", "m", *acc), dir("z", "z", *acc)});
        for (const std::string folder : {"m", "c"}) {
            merge("/acc/" + folder, {file("in-" + folder, "inner", *acc)});
        }
        restart();
        ASSERT_EQ(names_at("/acc"), (std::vector<std::string>{"a", "m", "z"}));
        c.apply();
        EXPECT_EQ(parent_id_of_loaded(std::string("/acc/") + c.folder), c.folder);
    }
}

}  // namespace
}  // namespace cloudapi::testing
