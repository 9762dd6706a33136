// Names between WebDAV clients and the tree's Windows-compatible names.
#include <gtest/gtest.h>

#include "vfs/entry/names.hpp"
#include "web/dav_share/dav_names.hpp"

namespace cloudapi::web::dav_share {

using cloudapi::vfs::entry::to_windows_compatible_name;

namespace {

TEST(DavNames, ClientNamesReachTheTreeFormAndBack) {
    for (const std::string name : {"q?.txt", "a:b*c", "x\"y", "<tag>", "p|q", "back\\slash", "plain", "中文😀",
                                   "-dash", "50% #1"}) {
        // The tree's own mapping of a new name is what the share looks up.
        EXPECT_EQ(tree_form(name), to_windows_compatible_name(name)) << name;
        EXPECT_EQ(client_form(tree_form(name)), name) << name;
    }
    EXPECT_EQ(tree_form("/dir?/f?"), "/dir\xEF\xBC\x9F/f\xEF\xBC\x9F") << "every name of the path";
    // Other full-width letters are no reserved characters: they stay.
    EXPECT_EQ(client_form("\xEF\xBC\xA1"), "\xEF\xBC\xA1");
    EXPECT_EQ(client_form("\xEF\xBC\x8F"), "\xEF\xBC\x8F") << "a full-width slash never becomes a separator";
}

}  // namespace
}  // namespace cloudapi::web::dav_share
