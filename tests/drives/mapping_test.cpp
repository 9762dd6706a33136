// The drive's conversions: errors to statuses to errno, entries to file
// information, host names to virtual paths, search patterns, change
// notifications, directory buffers and the inode table.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "drives/notify.hpp"
#include "drives/read_directory.hpp"
#include "drives/status_mapping.hpp"
#include "drives/volume_callbacks.hpp"
#include "drives/fuse_host/dir_buffer.hpp"
#include "drives/fuse_host/inode_table.hpp"
#include "drives/fuse_host/ntstatus.hpp"
#include "storages/webdav/webdav_error.hpp"
#include "support/fake_provider.hpp"

namespace cloudapi::drives {

using cloudapi::kit::CoreError;
using cloudapi::kit::ErrorKind;
using cloudapi::kit::io_error_from_errno;
using cloudapi::vfs::ChangeEvent;
using cloudapi::vfs::debug_text;
using cloudapi::vfs::entry::Entry;
using cloudapi::vfs::entry::EntryAttr;
using cloudapi::vfs::entry::FileType;
using cloudapi::vfs::entry::debug_text;
using cloudapi::vfs::fs::debug_text;
using cloudapi::vfs::provider::debug_text;

namespace {

namespace pw = fuse_host;

// Each error takes both steps, status_of and then errno_from_ntstatus, and both results are
// checked because errno alone hides a wrong status: STATUS_DATA_ERROR, STATUS_IO_DEVICE_ERROR and
// STATUS_UNSUCCESSFUL all end as EIO. Errors from different sources have to meet in one status, so
// ErrorKind::NotFound, HTTP 404 and the errno ENOENT share STATUS_OBJECT_NAME_NOT_FOUND.
TEST(StatusMapping, ErrorsBecomeStatusesAndErrnoAlongOneTable) {
    struct Case {
        CoreError error;
        NTSTATUS status;
        int errno_value;
    };
    const std::vector<Case> cases = {
        {CoreError(ErrorKind::NotFound, "x"), pw::STATUS_OBJECT_NAME_NOT_FOUND, ENOENT},
        {CoreError::http(404, "x"), pw::STATUS_OBJECT_NAME_NOT_FOUND, ENOENT},
        {CoreError(ErrorKind::PermissionDenied, "x"), pw::STATUS_ACCESS_DENIED, EACCES},
        {CoreError(ErrorKind::DirectoryNotEmpty, "x"), pw::STATUS_DIRECTORY_NOT_EMPTY, ENOTEMPTY},
        {io_error_from_errno(ENOTEMPTY), pw::STATUS_DIRECTORY_NOT_EMPTY, ENOTEMPTY},
        // A full disk or quota under a local folder or the upload store, or a
        // storage that says so.
        {CoreError(ErrorKind::InsufficientStorage, "x"), pw::STATUS_DISK_FULL, ENOSPC},
        {io_error_from_errno(ENOSPC), pw::STATUS_DISK_FULL, ENOSPC},
        {io_error_from_errno(EDQUOT), pw::STATUS_DISK_FULL, ENOSPC},
        // A read whose storage now holds other content, or cannot be reached.
        {CoreError::download(kit::DownloadFailure::Case::FatalError, "x"), pw::STATUS_IO_DEVICE_ERROR, EIO},
        {CoreError(ErrorKind::HttpClientError, kit::FacilityError{7, "Couldn't connect to server"}),
         pw::STATUS_IO_DEVICE_ERROR, EIO},
        {CoreError::http(403, "x"), pw::STATUS_ACCESS_DENIED, EACCES},
        {CoreError(ErrorKind::AlreadyExists, "x"), pw::STATUS_OBJECT_NAME_COLLISION, EEXIST},
        {CoreError::http(409, "x"), pw::STATUS_OBJECT_NAME_COLLISION, EEXIST},
        {CoreError(ErrorKind::InvalidData, "x"), pw::STATUS_DATA_ERROR, EIO},
        {CoreError(ErrorKind::TimedOut, "x"), pw::STATUS_IO_TIMEOUT, ETIMEDOUT},
        {CoreError(ErrorKind::ConnectionRefused, "x"), pw::STATUS_CONNECTION_REFUSED, ECONNREFUSED},
        {CoreError(ErrorKind::ConnectionReset, "x"), pw::STATUS_CONNECTION_ABORTED, ECONNABORTED},
        {CoreError(ErrorKind::BrokenPipe, "x"), pw::STATUS_PIPE_BROKEN, EPIPE},
        {CoreError(ErrorKind::OutOfMemory, "x"), pw::STATUS_NO_MEMORY, ENOMEM},
        {CoreError(ErrorKind::Unsupported, "x"), pw::STATUS_NOT_SUPPORTED, EOPNOTSUPP},
        {CoreError(ErrorKind::GeneralFailure, "x"), pw::STATUS_NOT_SUPPORTED, EOPNOTSUPP},
        {CoreError(ErrorKind::IsARegularFile, "x"), pw::STATUS_NOT_SUPPORTED, EOPNOTSUPP},
        {CoreError::http(405, "x"), pw::STATUS_NOT_SUPPORTED, EOPNOTSUPP},
        {CoreError::http(429, "x"), pw::STATUS_TOO_MANY_COMMANDS, EAGAIN},
        {CoreError::http(500, "x"), pw::STATUS_UNSUCCESSFUL, EIO},
        {CoreError(ErrorKind::Interrupted, "x"), pw::STATUS_UNSUCCESSFUL, EIO},
        // A WebDAV server that refused or answered wrongly.
        {storages::webdav::webdav_error("list response code not 207"), pw::STATUS_IO_DEVICE_ERROR, EIO},
        {storages::webdav::webdav_error("server refused with status 301 Moved Permanently", 301), pw::STATUS_IO_DEVICE_ERROR, EIO},
        {io_error_from_errno(ENOENT), pw::STATUS_OBJECT_NAME_NOT_FOUND, ENOENT},
        {io_error_from_errno(EISDIR), pw::STATUS_FILE_IS_A_DIRECTORY, EISDIR},
        {io_error_from_errno(ENOTDIR), pw::STATUS_NOT_A_DIRECTORY, ENOTDIR},
        {io_error_from_errno(ENAMETOOLONG), pw::STATUS_NAME_TOO_LONG, ENAMETOOLONG},
        {io_error_from_errno(EIO), pw::nt_status_from_win32(571), EIO},
    };
    // The errno is taken from the status actually returned, not from the expected one, so a wrong
    // first step shows in both checks. The error's display text names the row that failed.
    for (const Case& c : cases) {
        const NTSTATUS status = status_of(c.error);
        EXPECT_EQ(status, c.status) << c.error.display();
        EXPECT_EQ(pw::errno_from_ntstatus(status), c.errno_value) << c.error.display();
    }
    // These statuses do not come from an error in the table above, so only the second step is
    // checked. The converted Win32 code has to reach the same errno as STATUS_DIRECTORY_NOT_EMPTY
    // does.
    EXPECT_EQ(pw::errno_from_ntstatus(read_only_status()), EROFS);
    EXPECT_EQ(pw::errno_from_ntstatus(pw::nt_status_from_win32(145)), ENOTEMPTY);
    // A rename that would copy the data: programs copy the file themselves.
    EXPECT_EQ(pw::errno_from_ntstatus(pw::STATUS_NOT_SAME_DEVICE), EXDEV);
}

// The allocation is the size rounded up to whole blocks of 4096 bytes: 0 stays 0, 1 becomes 4096,
// 4096 stays as it is and 4097 becomes 8192. The rows sit on both sides of a block's edge, where a
// rounding slip would show.
TEST(StatusMapping, FileInformationRoundsAllocationAndKeepsTheKind) {
    testing::FakeProvider storage;
    struct Case {
        FileType type;
        std::uint64_t size;
        std::uint64_t allocation;
        std::uint32_t attributes;
    };
    const std::vector<Case> cases = {
        {FileType::RegularFile, 0, 0, 128},
        {FileType::RegularFile, 1, 4096, 128},
        {FileType::RegularFile, 4096, 4096, 128},
        {FileType::RegularFile, 4097, 8192, 128},
        {FileType::Directory, 0, 0, 16},
    };
    for (const Case& c : cases) {
        // The three times differ from each other so that a swapped pair is noticed: 11 must come
        // out as the creation time, 22 as the last access and 33 as the last write.
        EntryAttr attr = EntryAttr::make(std::nullopt, "n", c.type, 11, 22, 33);
        attr.size = c.size;
        const Entry entry = Entry::make(attr, storage);
        pw::FileInfo info;
        // A value left over from before, to prove that fill_file_info overwrites the index number
        // with 0 and does not merely leave the field alone.
        info.IndexNumber = 99;
        fill_file_info(entry, &info);
        EXPECT_EQ(info.FileSize, c.size);
        EXPECT_EQ(info.AllocationSize, c.allocation);
        EXPECT_EQ(info.FileAttributes, c.attributes);
        EXPECT_EQ(info.CreationTime, 11u);
        EXPECT_EQ(info.LastAccessTime, 22u);
        EXPECT_EQ(info.LastWriteTime, 33u);
        // The entry is given just three times, so the change time repeats the last write time.
        EXPECT_EQ(info.ChangeTime, 33u);
        EXPECT_EQ(info.IndexNumber, 0u);
    }
}

// The host's name has backslashes and starts at the drive's root, so "\a\b.txt" on a drive of
// "/115" becomes "/115/a/b.txt". Joining must not double the slash when the source is "/" or ends
// in one. A name without a leading backslash yields the source path alone, and an unpaired
// surrogate becomes U+FFFD, the bytes EF BF BD.
TEST(StatusMapping, HostNamesJoinTheSourcePath) {
    struct Case {
        std::string source;
        std::u16string name;
        std::string path;
    };
    const std::vector<Case> cases = {
        {"/115", u"\\", "/115"},
        {"/", u"\\x", "/x"},
        {"/115", u"\\a\\b.txt", "/115/a/b.txt"},
        {"/115/", u"\\a", "/115/a"},
        {"/115", u"a", "/115"},
        {"/", std::u16string(u"\\a") + char16_t(0xD800), "/a\xEF\xBF\xBD"},
    };
    for (const Case& c : cases) {
        // The length passed counts the terminating null, hence the + 1; that null must not end up
        // in the path.
        EXPECT_EQ(to_virtual_path(c.source, c.name.c_str(), c.name.size() + 1), c.path);
    }
}

// A pattern has to cover the whole name, so "*.txt" does not match "a.txt.bak". In these rows "<"
// stands for a run of characters as "*" does, and ">" for one character as "?" does. Characters
// special to regular expressions, such as "+" and "[", are plain text here: "a+b.txt" must not
// match "aab.txt".
TEST(SearchPattern, WildcardsMatchWholeNamesCaseSensitively) {
    struct Case {
        std::u16string pattern;
        std::u16string name;
        bool matches;
    };
    const std::vector<Case> cases = {
        {u"*", u"anything", true},     {u"*.txt", u"a.txt", true},   {u"*.txt", u"a.TXT", false},
        {u"*.txt", u"a.txt.bak", false}, {u"<.txt", u"a.txt", true}, {u"a>c", u"abc", true},
        {u"a?c", u"ac", false},        {u"a+b.txt", u"a+b.txt", true}, {u"a+b.txt", u"aab.txt", false},
        {u"", u"a", false},            {u"[a].x", u"[a].x", true},  {u"*a*b", u"xxaxxb", true},
    };
    for (const Case& c : cases) {
        // The message narrows each UTF-16 unit to a char, which keeps the text readable only while
        // the rows are ASCII.
        EXPECT_EQ(pattern_matches(c.pattern, c.name), c.matches)
            << std::string(c.pattern.begin(), c.pattern.end()) << " / " << std::string(c.name.begin(), c.name.end());
    }
}

// Items are compared as whole lists, so their order counts as much as their content. The leading
// number is 2 for a folder and 1 for a file. A rename inside one folder stays a pair of old and
// new name; one into another folder becomes a removal and an addition, followed by a modification
// of both parents. When a rename replaces something, the removal of the target comes first, before
// the name is used again.
TEST(Notifications, ChangesBecomeItemsInOrder) {
    using pw::FILE_ACTION_ADDED, pw::FILE_ACTION_MODIFIED, pw::FILE_ACTION_REMOVED;
    struct Case {
        ChangeEvent event;
        std::vector<NotifyItem> items;
    };
    const std::vector<Case> cases = {
        {ChangeEvent::created("/a/d", true), {{2, FILE_ACTION_ADDED, "/a/d"}}},
        {ChangeEvent::created("/a/f", false), {{1, FILE_ACTION_ADDED, "/a/f"}, {1, FILE_ACTION_MODIFIED, "/a/f"}}},
        {ChangeEvent::replaced_file("/a/f"),
         {{1, FILE_ACTION_REMOVED, "/a/f"}, {1, FILE_ACTION_ADDED, "/a/f"}, {1, FILE_ACTION_MODIFIED, "/a/f"}}},
        {ChangeEvent::deleted("/a/d", true), {{2, FILE_ACTION_REMOVED, "/a/d"}}},
        {ChangeEvent::renamed("/a/x", "/a/y", false),
         {{1, pw::FILE_ACTION_RENAMED_OLD_NAME, "/a/x"}, {1, pw::FILE_ACTION_RENAMED_NEW_NAME, "/a/y"}}},
        {ChangeEvent::renamed("/a/x", "/b/x", true),
         {{2, FILE_ACTION_REMOVED, "/a/x"}, {2, FILE_ACTION_ADDED, "/b/x"}, {2, FILE_ACTION_MODIFIED, "/a"},
          {2, FILE_ACTION_MODIFIED, "/b"}}},
        {ChangeEvent::renamed_over("/a/x", "/a/y", false),
         {{1, FILE_ACTION_REMOVED, "/a/y"}, {1, pw::FILE_ACTION_RENAMED_OLD_NAME, "/a/x"},
          {1, pw::FILE_ACTION_RENAMED_NEW_NAME, "/a/y"}}},
        {ChangeEvent::renamed_over("/a/x", "/b/x", true),
         {{2, FILE_ACTION_REMOVED, "/b/x"}, {2, FILE_ACTION_REMOVED, "/a/x"}, {2, FILE_ACTION_ADDED, "/b/x"},
          {2, FILE_ACTION_MODIFIED, "/a"}, {2, FILE_ACTION_MODIFIED, "/b"}}},
    };
    for (const Case& c : cases) EXPECT_EQ(notify_items(c.event), c.items) << debug_text(c.event);
}

// The source path has to match as whole components: "/1150/x" begins with the same characters as
// "/115" but lies outside it. A rename counts when one end is inside, so the move from "/other/x"
// to "/115/x" is queued. With the creation of "/115/a/b.txt" that makes two events.
TEST(Notifications, OnlyChangesUnderTheSourcePathAreQueued) {
    DriveContext drive;
    drive.source_path = "/115";
    queue_change(drive, ChangeEvent::created("/115/a/b.txt", false));
    queue_change(drive, ChangeEvent::created("/1150/x", false));
    queue_change(drive, ChangeEvent::renamed("/other/x", "/115/x", false));
    queue_change(drive, ChangeEvent::deleted("/other/y", false));
    EXPECT_EQ(drive.change_queue->events.size(), 2u);
}

// Builds one record the way the directory buffer takes it: the fixed DirInfo part, then the UTF-16
// name with no terminator. The name's length is not stored separately; readers get it from Size,
// which therefore has to cover both parts in bytes.
std::vector<std::uint8_t> dir_record(const std::u16string& name) {
    // The vector starts out zeroed, so the fields of DirInfo that are not set below are 0.
    std::vector<std::uint8_t> record(sizeof(pw::DirInfo) + name.size() * 2);
    auto* info = reinterpret_cast<pw::DirInfo*>(record.data());
    info->Size = static_cast<std::uint16_t>(record.size());
    std::memcpy(info->FileNameBuf(), name.data(), name.size() * 2);
    return record;
}

// Reads back a page of records. A record whose Size is 0 marks the end of the listing and sets
// ended; a page that merely runs out of bytes leaves it false, which tells the caller to ask again
// from the last name.
std::vector<std::u16string> names_in(const std::vector<std::uint8_t>& out, std::uint32_t bytes, bool* ended) {
    std::vector<std::u16string> names;
    *ended = false;
    // Two bytes must remain because the 16-bit Size is read before anything else is known about
    // the record.
    for (std::uint32_t offset = 0; offset + 2 <= bytes;) {
        const auto* info = reinterpret_cast<const pw::DirInfo*>(out.data() + offset);
        if (info->Size == 0) {
            *ended = true;
            break;
        }
        // What Size holds beyond the fixed part is the name in bytes; halved, it is the count of
        // UTF-16 units.
        names.emplace_back(info->FileNameBuf(), (info->Size - sizeof(pw::DirInfo)) / 2);
        // Records start at multiples of 8, while Size leaves out the padding. A record of 106
        // bytes at offset 0 puts the next one at (0 + 106 + 7) / 8 * 8 = 112.
        offset = (offset + info->Size + 7) / 8 * 8;
    }
    return names;
}

// The calls depend on their order: an acquire that returns true obliges the caller to fill the
// buffer and release it, and only then are reads made. Names come out by code unit, so "B"
// precedes "a", whatever order they were filled in. A marker is exclusive: reading resumes with
// the first name after it.
TEST(DirectoryBuffer, SortsByNameAndPagesAfterMarkers) {
    pw::DirectoryBuffer* buffer = nullptr;
    NTSTATUS status = 0;
    ASSERT_TRUE(pw::acquire_directory_buffer(buffer, false, 0, &status));
    for (const std::u16string name : {u"b", u"a", u"B", u"c"}) {
        const auto record = dir_record(name);
        ASSERT_TRUE(pw::fill_directory_buffer(buffer, reinterpret_cast<const pw::DirInfo*>(record.data()), &status));
    }
    pw::release_directory_buffer(buffer);
    // The buffer is filled by now and no reset is asked for, so acquire returns false: there is
    // nothing to fill, and no release follows.
    EXPECT_FALSE(pw::acquire_directory_buffer(buffer, false, 0, &status));

    // Room for two records per page: the pages continue where they stopped.
    std::vector<std::uint8_t> out(2 * ((sizeof(pw::DirInfo) + 2 + 7) / 8 * 8));
    // This count is not cleared between the reads below, so each read has to set it afresh instead
    // of adding to it.
    std::uint32_t bytes = 0;
    bool ended = false;
    pw::read_directory_buffer(buffer, nullptr, out.data(), out.size(), &bytes);
    EXPECT_EQ(names_in(out, bytes, &ended), (std::vector<std::u16string>{u"B", u"a"}));
    EXPECT_FALSE(ended);
    // The records of "b" and "c" take up the whole page, which leaves no room for an end mark; it
    // arrives with the read after "c".
    pw::read_directory_buffer(buffer, u"a", out.data(), out.size(), &bytes);
    EXPECT_EQ(names_in(out, bytes, &ended), (std::vector<std::u16string>{u"b", u"c"}));
    out.resize(4096);
    pw::read_directory_buffer(buffer, u"c", out.data(), out.size(), &bytes);
    EXPECT_TRUE(names_in(out, bytes, &ended).empty());
    EXPECT_TRUE(ended);

    // A new scan (no marker) asks for a fresh fill.
    EXPECT_TRUE(pw::acquire_directory_buffer(buffer, true, 0, &status));
    pw::release_directory_buffer(buffer);
    pw::delete_directory_buffer(buffer);
    EXPECT_EQ(buffer, nullptr);
}

// A lookup hands out a node's number and adds one reference, and forget takes references away. A
// rename has to move the paths below the folder as well, yet leave "/ab" alone, which only shares
// its first characters with "/a". The node that was at the target keeps its number but no longer
// has a path.
TEST(InodeTable, RenamesMoveWholeSubtreesAndForgetsDropNodes) {
    pw::InodeTable table;
    const auto dir = table.lookup("/a");
    const auto child = table.lookup("/a/b");
    const auto deep = table.lookup("/a/b/c");
    const auto sibling = table.lookup("/ab");
    const auto target = table.lookup("/z");
    table.rename("/a", "/z");
    EXPECT_EQ(table.path_of(dir), "/z");
    EXPECT_EQ(table.path_of(child), "/z/b");
    EXPECT_EQ(table.path_of(deep), "/z/b/c");
    EXPECT_EQ(table.path_of(sibling), "/ab");
    EXPECT_EQ(table.path_of(target), std::nullopt);
    EXPECT_EQ(table.find("/z/b"), child);
    // A second reference to "/ab", so the first forget below leaves one and the node stays; the
    // second brings it to zero and the node goes.
    table.lookup("/ab");
    table.forget(sibling, 1);
    EXPECT_EQ(table.find("/ab"), sibling);
    table.forget(sibling, 1);
    EXPECT_EQ(table.find("/ab"), std::nullopt);
    // The root outlasts any count of forgets, even more than it was ever looked up.
    table.forget(pw::kRootInode, 5);
    EXPECT_EQ(table.path_of(pw::kRootInode), "/");
}

// The kernel forgets inodes it has no use for; the file at the path is
// still the same file and gets its number back, until the path goes.
TEST(InodeTable, AForgottenNumberComesBackForItsPathUntilThePathGoes) {
    pw::InodeTable table;
    const auto file = table.lookup("/d/f");
    const auto dir = table.lookup("/d");
    const auto inner = table.lookup("/d/sub/g");
    const auto gone = table.lookup("/gone");
    const auto over = table.lookup("/over");
    // Each path was looked up once, so one forget drops its node and leaves the number resting for
    // the path.
    for (const auto ino : {file, dir, inner, gone, over}) table.forget(ino, 1);
    EXPECT_EQ(table.find("/d/f"), std::nullopt) << "a forgotten node is not the kernel's";
    EXPECT_EQ(table.lookup("/d/f"), file);
    // Getting the number back made the node live again with one reference. It is given up once
    // more so that the rename below meets a resting number, not a live node.
    table.forget(file, 1);

    // Renames carry resting numbers with their paths, a whole subtree too;
    // one at the target ends.
    table.rename("/d", "/e");
    // The number of "/over" ends here because its path is taken, and the one from "/gone" moves
    // in. The unlink that follows ends that one too, so "/over" must get a new number later.
    table.rename("/gone", "/over");
    table.unlink("/over");
    EXPECT_EQ(table.lookup("/e/f"), file);
    EXPECT_EQ(table.lookup("/e"), dir);
    EXPECT_EQ(table.lookup("/e/sub/g"), inner);
    // The old number left with the rename to "/e/f", so "/d/f" is a new file and may not share it.
    const auto fresh = table.lookup("/d/f");
    const auto made_over = table.lookup("/over");
    for (const auto ino : {fresh, made_over}) {
        EXPECT_NE(ino, file);
        EXPECT_NE(ino, gone);
        EXPECT_NE(ino, over);
    }

    // Names that sort between a folder and its children stay put.
    const auto beside = table.lookup("/e b");
    table.forget(beside, 1);
    // A space sorts before a slash, so "/e b" lies between "/e" and "/e/f" in an ordered table. A
    // rename that takes the neighbours of "/e" for its children would carry it off, and one that
    // stops at it would miss the real children.
    table.rename("/e", "/h");
    EXPECT_EQ(table.lookup("/e b"), beside);
}

// Resting numbers are bounded: the oldest go first, the newest stay.
TEST(InodeTable, RestingNumbersAreBounded) {
    pw::InodeTable table;
    std::vector<std::uint64_t> numbers;
    // Ten more numbers come to rest than the table keeps, so those of "/f0" to "/f9" are pushed
    // out, and the newest, at index kRestingNumbers + 9, is still there.
    for (std::size_t i = 0; i < pw::kRestingNumbers + 10; ++i) {
        numbers.push_back(table.lookup("/f" + std::to_string(i)));
        table.forget(numbers.back(), 1);
    }
    EXPECT_NE(table.lookup("/f0"), numbers[0]);
    const std::size_t last = pw::kRestingNumbers + 9;
    EXPECT_EQ(table.lookup("/f" + std::to_string(last)), numbers[last]);
    EXPECT_EQ(table.size(), 3u);  // the root and the two looked up
}

// keep_cached_pages both answers and records: it returns true only if the version given equals the
// one noted for the node, and notes the given one for the next call. That is why {101, 6} is
// refused once and then accepted.
TEST(InodeTable, CachedPagesAreKeptOnlyForTheVersionTheyWereReadFrom) {
    pw::InodeTable table;
    const auto ino = table.lookup("/f");
    const pw::FileVersion v1{100, 5};
    EXPECT_FALSE(table.keep_cached_pages(ino, v1));  // nothing cached yet
    EXPECT_TRUE(table.keep_cached_pages(ino, v1));
    EXPECT_FALSE(table.keep_cached_pages(ino, {100, 6}));  // rewritten, same size
    EXPECT_FALSE(table.keep_cached_pages(ino, {101, 6}));  // grown
    EXPECT_TRUE(table.keep_cached_pages(ino, {101, 6}));
    table.forget_cached_pages(ino);
    // Refused because the note was cleared, though the version is unchanged; the call notes it
    // again, so the next one succeeds.
    EXPECT_FALSE(table.keep_cached_pages(ino, {101, 6}));

    // A node that loses its path (removed, or replaced by a rename) keeps
    // no cached version for a later open of its number.
    EXPECT_TRUE(table.keep_cached_pages(ino, {101, 6}));
    table.unlink("/f");
    EXPECT_FALSE(table.keep_cached_pages(ino, {101, 6}));
    const auto target = table.lookup("/t");
    table.keep_cached_pages(target, v1);
    // Gives the rename a source node, so that "/t" is replaced by another file and loses its path.
    table.lookup("/s");
    table.rename("/s", "/t");
    EXPECT_FALSE(table.keep_cached_pages(target, v1));
    EXPECT_FALSE(table.keep_cached_pages(12345, v1));  // unknown node
}

// The two descriptors differ by one entry of 20 bytes: the total goes from 104 to 124 and the byte
// at 54 from 52 to 72, while the count at 56 goes from 2 to 3. A change to an entry's length has
// to keep these in step. The sizes are asserted first because the checks after them index into the
// bytes.
TEST(Security, EveryoneIsGrantedOnlyOnVolumesOpenToOthers) {
    const auto open = security_descriptor(true);
    const auto owner_only = security_descriptor(false);
    ASSERT_EQ(open.size(), 124u);
    ASSERT_EQ(owner_only.size(), 104u);
    // The 16-bit value is stored low byte first: 0x04 at 2 and 0x90 at 3 give 0x9004.
    EXPECT_EQ(open[2] | (open[3] << 8), 0x9004);
    EXPECT_EQ(open[56], 3);        // three entries
    EXPECT_EQ(owner_only[56], 2);  // no Everyone entry
    EXPECT_EQ(open[54], 72);
    EXPECT_EQ(owner_only[54], 52);
}

}  // namespace
}  // namespace cloudapi::drives
