// The drive host on a real FUSE mount, serving a small in-memory file
// system whose reads, writes and directory reads answer from other threads.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <fcntl.h>
#include <sys/statvfs.h>
#include <optional>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "mount_fixture.hpp"
#include "drives/fuse_host/dir_buffer.hpp"
#include "drives/fuse_host/file_system.hpp"
#include "drives/fuse_host/utf16.hpp"
#include "support/eventually.hpp"
#include "support/served_account.hpp"
#include "support/text_files.hpp"

namespace cloudapi::drives::fuse_host {
namespace {

namespace fs = std::filesystem;
using cloudapi::testing::MountFolder;
using cloudapi::testing::read_file;
using cloudapi::testing::shell;
using cloudapi::testing::write_file;

// A node made with MemNode{} is an empty file; dir is what fill turns into the directory
// attribute.
struct MemNode {
    bool dir = false;
    std::string data;
};

// Allocated by open or create and deleted by close. It holds the name and not a pointer to the
// node, so later callbacks look the node up again under the lock.
struct MemContext {
    std::u16string path;
    DirectoryBuffer* buffer = nullptr;
};

// The whole tree, keyed by host name ("\", "\a", "\a\b").
struct MemFs {
    std::mutex lock;
    // The root is there from the start, because create refuses a name whose parent is not in the
    // map.
    std::map<std::u16string, MemNode> nodes{{u"\\", MemNode{true, {}}}};
    // Goes up in read before the worker starts and down just before the worker sends its response,
    // so a test can wait until a read has arrived and is being held.
    std::atomic<int> pending_reads{0};
    std::atomic<bool> hold_reads{false};
    // Look-ups of names starting with "stuck" wait in the callback while
    // this is set.
    std::atomic<bool> hold_stuck{false};
    // Counts callbacks inside the wait, not open requests: the host may already have answered a
    // request whose callback is still counted here.
    std::atomic<int> stuck_lookups{0};
    // What the last read's send_response answered.
    std::atomic<NTSTATUS> read_response_status{STATUS_SUCCESS};
    // Rises after read_response_status is stored, so a test that sees it rise can rely on that
    // status.
    std::atomic<int> completed_reads{0};
    std::vector<std::thread> workers;
    std::mutex workers_lock;

    // Starts one thread per call and keeps it until the destructor joins it. The list has its own
    // lock, since callbacks may add to it from several threads at once.
    void run_later(std::function<void()> work) {
        std::lock_guard guard(workers_lock);
        workers.emplace_back(std::move(work));
    }
    ~MemFs() {
        // Waits for workers still running, so a test has to clear hold_reads before the fixture
        // goes away; a held read would otherwise block here.
        for (auto& t : workers) t.join();
    }
};

MemFs& mem(FileSystem* fs) { return *static_cast<MemFs*>(fs->UserContext); }
MemContext& ctx(void* c) { return *static_cast<MemContext*>(c); }

std::u16string parent_of(const std::u16string& path) {
    const auto slash = path.rfind(u'\\');
    // The parent of \a\b is \a. For \a the only backslash is at position 0, where substr would
    // give an empty name, so the root is returned instead.
    return slash == 0 ? u"\\" : path.substr(0, slash);
}

void fill(const MemNode& node, FileInfo* info) {
    *info = {};
    info->FileAttributes = node.dir ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_NORMAL;
    info->FileSize = node.data.size();
    // Rounds up to whole blocks of 4096 bytes: 70000 bytes become 18 blocks, or 73728 bytes, and
    // an empty node gets 0.
    info->AllocationSize = (node.data.size() + 4095) / 4096 * 4096;
    info->LastWriteTime = 133000000000000000ULL;
}

// Also serves open and get_info, so hold_stuck delays those too. The wait comes before the tree's
// lock is taken; a hanging look-up would otherwise stop the other callbacks that need the tree.
NTSTATUS info_by_name(FileSystem* fs, const char16_t* name, FileInfo* info) {
    const std::u16string_view path(name);
    // Looks at the last component alone: \d3\stuck waits, while its folder \d3 answers at once.
    if (path.substr(path.rfind(u'\\') + 1).starts_with(u"stuck") && mem(fs).hold_stuck) {
        ++mem(fs).stuck_lookups;
        while (mem(fs).hold_stuck) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        --mem(fs).stuck_lookups;
    }
    std::lock_guard guard(mem(fs).lock);
    auto it = mem(fs).nodes.find(name);
    if (it == mem(fs).nodes.end()) return STATUS_OBJECT_NAME_NOT_FOUND;
    fill(it->second, info);
    return STATUS_SUCCESS;
}

NTSTATUS open(FileSystem* fs, const char16_t* name, std::uint32_t, std::uint32_t, void** context,
              FileInfo* info) {
    const NTSTATUS status = info_by_name(fs, name, info);
    // A failed open leaves the context unset, so there is nothing for close to free.
    if (nt_success(status)) *context = new MemContext{name};
    return status;
}

NTSTATUS create(FileSystem* fs, const char16_t* name, std::uint32_t, std::uint32_t,
                std::uint32_t attributes, const void*, std::uint64_t, const void*, std::uint32_t,
                bool, void** context, FileInfo* info) {
    // One hold of the lock covers both checks and the insertion, so two creates of the same name
    // cannot both pass the collision check.
    std::lock_guard guard(mem(fs).lock);
    auto& nodes = mem(fs).nodes;
    if (nodes.contains(name)) return STATUS_OBJECT_NAME_COLLISION;
    if (!nodes.contains(parent_of(name))) return STATUS_OBJECT_PATH_NOT_FOUND;
    MemNode& node = nodes[name];
    node.dir = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    fill(node, info);
    *context = new MemContext{name};
    return STATUS_SUCCESS;
}

NTSTATUS overwrite(FileSystem* fs, void* c, std::uint32_t, bool, std::uint64_t, const void*,
                   std::uint32_t, FileInfo* info) {
    std::lock_guard guard(mem(fs).lock);
    MemNode& node = mem(fs).nodes[ctx(c).path];
    // The node and its kind stay; just the content goes.
    node.data.clear();
    fill(node, info);
    return STATUS_SUCCESS;
}

NTSTATUS get_info(FileSystem* fs, void* c, FileInfo* info) {
    return info_by_name(fs, ctx(c).path.c_str(), info);
}

NTSTATUS cleanup(FileSystem* fs, void* c, const char16_t*, std::uint32_t flags) {
    // The removal happens here, when the flag asks for it; set_delete merely says whether it is
    // allowed. The context stays valid, as close frees it later.
    if ((flags & FspCleanupDelete) == 0) return STATUS_SUCCESS;
    std::lock_guard guard(mem(fs).lock);
    mem(fs).nodes.erase(ctx(c).path);
    return STATUS_SUCCESS;
}

void close(FileSystem*, void* c) {
    delete_directory_buffer(ctx(c).buffer);
    delete &ctx(c);
}

NTSTATUS set_delete(FileSystem* fs, void* c, const char16_t*, bool) {
    std::lock_guard guard(mem(fs).lock);
    // The added backslash limits the match to content: \moved\inner.bin keeps \moved from being
    // deleted, but a sibling \moved2 does not.
    const std::u16string prefix = ctx(c).path + u"\\";
    for (const auto& [path, node] : mem(fs).nodes) {
        if (path.starts_with(prefix)) return STATUS_DIRECTORY_NOT_EMPTY;
    }
    return STATUS_SUCCESS;
}

// Moves a node together with everything below it, since the tree is a flat map of full names. An
// existing target is refused unless replace is set, and is otherwise overwritten when the moved
// nodes are put back.
NTSTATUS rename(FileSystem* fs, void* c, const char16_t*, const char16_t* new_name, bool replace) {
    std::lock_guard guard(mem(fs).lock);
    auto& nodes = mem(fs).nodes;
    if (nodes.contains(new_name) && !replace) return STATUS_OBJECT_NAME_COLLISION;
    const std::u16string from = ctx(c).path;
    // Collected apart and inserted after the loop, so that the loop does not meet names it has
    // just added.
    std::map<std::u16string, MemNode> moved;
    for (auto it = nodes.begin(); it != nodes.end();) {
        if (it->first == from || it->first.starts_with(from + u"\\")) {
            // Swaps the leading part of the name: with \dir renamed to \moved, \dir\inner.bin
            // keeps its tail \inner.bin and becomes \moved\inner.bin.
            moved[new_name + it->first.substr(from.size())] = std::move(it->second);
            it = nodes.erase(it);
        } else {
            ++it;
        }
    }
    for (auto& [path, node] : moved) nodes[path] = std::move(node);
    return STATUS_SUCCESS;
}

NTSTATUS set_size(FileSystem* fs, void* c, std::uint64_t size, bool, FileInfo* info) {
    std::lock_guard guard(mem(fs).lock);
    MemNode& node = mem(fs).nodes[ctx(c).path];
    // Cuts the tail off or pads with zero bytes: size 4 turns 0123456789 into 0123.
    node.data.resize(size);
    fill(node, info);
    return STATUS_SUCCESS;
}

// Accepts the new times and attributes without storing them and reports the node as it is.
NTSTATUS set_basic(FileSystem* fs, void* c, std::uint32_t, std::uint64_t, std::uint64_t,
                   std::uint64_t, std::uint64_t, FileInfo* info) {
    return get_info(fs, c, info);
}

// Answers STATUS_PENDING and leaves the work to a thread, which completes the request through
// send_response. The Hint is copied while the callback runs, because it ties the late response to
// this request. The path is copied as well, so the worker does not need the handle's context.
NTSTATUS read(FileSystem* fs, void* c, void* buffer, std::uint64_t offset, std::uint32_t length,
              std::uint32_t*) {
    TransactRsp response;
    response.Hint = FileSystem::get_operation_context()->Response->Hint;
    response.Kind = FspFsctlTransactReadKind;
    const std::u16string path = ctx(c).path;
    ++mem(fs).pending_reads;
    mem(fs).run_later([fs, path, buffer, offset, length, response]() mutable {
        while (mem(fs).hold_reads) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        {
            std::lock_guard guard(mem(fs).lock);
            const std::string& data = mem(fs).nodes[path].data;
            // A read at or past the end succeeds with 0 bytes, and one across the end is
            // shortened: 64 bytes asked at offset 0 of a 10-byte file give 10.
            const std::size_t n = offset >= data.size() ? 0 : std::min<std::size_t>(length, data.size() - offset);
            std::memcpy(buffer, data.data() + offset, n);
            response.IoStatus = {static_cast<std::uint32_t>(n), STATUS_SUCCESS};
        }
        --mem(fs).pending_reads;
        mem(fs).read_response_status = fs->send_response(response);
        ++mem(fs).completed_reads;
    });
    return STATUS_PENDING;
}

// Completes later in the same way as read; the buffer has to stay valid until send_response, as
// the worker copies from it.
NTSTATUS write(FileSystem* fs, void* c, const void* buffer, std::uint64_t offset,
               std::uint32_t length, bool, bool, std::uint32_t*, FileInfo*) {
    TransactRsp response;
    response.Hint = FileSystem::get_operation_context()->Response->Hint;
    response.Kind = FspFsctlTransactWriteKind;
    const std::u16string path = ctx(c).path;
    mem(fs).run_later([fs, path, buffer, offset, length, response]() mutable {
        {
            std::lock_guard guard(mem(fs).lock);
            std::string& data = mem(fs).nodes[path].data;
            // Grows the file when the write ends past its end, with zero bytes in any gap: 4464
            // bytes at offset 65536 make it 70000 long. A write inside the file leaves the size
            // alone.
            if (data.size() < offset + length) data.resize(offset + length);
            std::memcpy(data.data() + offset, buffer, length);
        }
        response.IoStatus = {length, STATUS_SUCCESS};
        fs->send_response(response);
    });
    return STATUS_PENDING;
}

// Unlike read and write, the worker here uses the handle's context itself, so the handle must stay
// open until the response is sent. The marker is copied into after, since the worker may run when
// the callback has already returned.
NTSTATUS read_directory(FileSystem* fs, void* c, const char16_t*, const char16_t* marker,
                        void* buffer, std::uint32_t length, std::uint32_t*) {
    TransactRsp response;
    response.Hint = FileSystem::get_operation_context()->Response->Hint;
    response.Kind = FspFsctlTransactQueryDirectoryKind;
    std::optional<std::u16string> after;
    if (marker != nullptr) after = marker;
    mem(fs).run_later([fs, c, after, buffer, length, response]() mutable {
        NTSTATUS status = STATUS_SUCCESS;
        // Without a marker the listing starts afresh, so the second argument asks for a reset;
        // with one, a buffer filled earlier can serve the next page. The tree is walked when the
        // call returns true.
        if (acquire_directory_buffer(ctx(c).buffer, !after, 0, &status)) {
            std::lock_guard guard(mem(fs).lock);
            const std::u16string& dir = ctx(c).path;
            // The root's name already ends in a backslash; adding another would match nothing.
            const std::u16string prefix = dir == u"\\" ? dir : dir + u"\\";
            for (const auto& [path, node] : mem(fs).nodes) {
                // The root starts with its own prefix and would otherwise be listed with an empty
                // name.
                if (path == dir || !path.starts_with(prefix)) continue;
                const std::u16string name = path.substr(prefix.size());
                // Names with a further backslash lie deeper: listing the root shows dir but not
                // dir\inner.bin.
                if (name.find(u'\\') != std::u16string::npos) continue;
                // The name follows the fixed part, two bytes per UTF-16 unit and without a
                // terminator, so Size is what marks its end: file-0 adds 12 bytes.
                std::vector<std::uint8_t> record(sizeof(DirInfo) + name.size() * 2);
                auto* info = reinterpret_cast<DirInfo*>(record.data());
                info->Size = static_cast<std::uint16_t>(record.size());
                fill(node, &info->FileInfo);
                std::memcpy(info->FileNameBuf(), name.data(), name.size() * 2);
                fill_directory_buffer(ctx(c).buffer, info, &status);
            }
            release_directory_buffer(ctx(c).buffer);
        }
        std::uint32_t bytes = 0;
        // Runs whether or not the buffer was refilled, and copies the entries after the marker
        // that fit into length.
        read_directory_buffer(ctx(c).buffer, after ? after->c_str() : nullptr, buffer, length, &bytes);
        response.IoStatus = {bytes, STATUS_SUCCESS};
        fs->send_response(response);
    });
    return STATUS_PENDING;
}

NTSTATUS flush(FileSystem*, void*, FileInfo*) { return STATUS_SUCCESS; }

NTSTATUS volume_info(FileSystem*, VolumeInfo* info) {
    info->TotalSize = 1ULL << 30;
    info->FreeSize = 1ULL << 29;
    return STATUS_SUCCESS;
}

// Read, Write and ReadDirectory finish later through send_response; the other callbacks give their
// result as the return value.
Interface mem_interface() {
    Interface table;
    table.GetFileInfoByName = info_by_name;
    table.Open = open;
    table.CreateEx = create;
    table.OverwriteEx = overwrite;
    table.GetFileInfo = get_info;
    table.Cleanup = cleanup;
    table.Close = close;
    table.SetDelete = set_delete;
    table.Rename = rename;
    table.SetFileSize = set_size;
    table.SetBasicInfo = set_basic;
    table.Read = read;
    table.Write = write;
    table.ReadDirectory = read_directory;
    table.Flush = flush;
    table.GetVolumeInfo = volume_info;
    return table;
}

// Mounts a fresh in-memory tree for each test. The virtual functions are called from SetUp, when
// the derived object is complete, so a subclass can change the volume by overriding them.
class HostMount : public ::testing::Test {
protected:
    void SetUp() override {
        if (!cloudapi::testing::fuse_available()) GTEST_SKIP() << "no FUSE here";
        VolumeParams params;
        params.FileInfoTimeout = 4000;
        params.FileSystemName = u"Quilmar";
        params.ReadOnlyVolume = read_only();
        params.IrpTimeout = request_timeout_ms();
        ASSERT_EQ(FileSystem::create(u"WinFsp.Disk", params, &table_, fs_), STATUS_SUCCESS);
        // Set before the mount starts to serve, because the callbacks reach the tree through this
        // pointer.
        fs_->UserContext = &mem_;
        ASSERT_EQ(fs_->set_mount_point(folder_.str()), STATUS_SUCCESS);
        ASSERT_EQ(fs_->start_dispatcher(0), STATUS_SUCCESS);
    }
    void TearDown() override {
        // TearDown also runs after a skipped or failed SetUp, when fs_ may still be null.
        if (fs_) fs_->remove_mount_point();
    }
    virtual bool read_only() const { return false; }
    virtual std::uint32_t request_timeout_ms() const { return 0; }
    fs::path at(const std::string& name) const { return folder_.path() / name; }

    MountFolder folder_;
    MemFs mem_;
    Interface table_ = mem_interface();
    // Declared last and so destroyed first, while the callback table and the tree it points to
    // still exist.
    std::unique_ptr<FileSystem> fs_;
};

TEST_F(HostMount, FilesWrittenListedRenamedAndDeletedThroughOrdinaryCalls) {
    write_file(at("a.txt"), "hello drive");
    EXPECT_EQ(read_file(at("a.txt")), "hello drive");
    fs::create_directory(at("dir"));
    write_file(at("dir/inner.bin"), std::string(70000, 'x'));
    EXPECT_EQ(fs::file_size(at("dir/inner.bin")), 70000u);

    std::vector<std::string> names;
    for (const auto& item : fs::directory_iterator(folder_.path())) names.push_back(item.path().filename());
    // Directory iteration promises no order, so the names are sorted before they are compared.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"a.txt", "dir"}));

    // The folder moves with its content; the inode of the child follows.
    fs::rename(at("dir"), at("moved"));
    EXPECT_EQ(read_file(at("moved/inner.bin")).size(), 70000u);
    EXPECT_FALSE(fs::exists(at("dir")));

    // A non-empty folder refuses rmdir; unlink of a folder is EISDIR.
    EXPECT_NE(::rmdir(at("moved").c_str()), 0);
    EXPECT_EQ(errno, ENOTEMPTY);
    EXPECT_NE(::unlink(at("moved").c_str()), 0);
    EXPECT_EQ(errno, EISDIR);
    fs::remove(at("moved/inner.bin"));
    // The same rmdir that was refused above succeeds once the child is gone.
    EXPECT_EQ(::rmdir(at("moved").c_str()), 0);
    fs::remove(at("a.txt"));
    EXPECT_TRUE(fs::is_empty(folder_.path()));
}

TEST_F(HostMount, RenameWithoutReplaceKeepsTheTarget) {
    write_file(at("one"), "1");
    write_file(at("two"), "2");
    EXPECT_NE(::renameat2(AT_FDCWD, at("one").c_str(), AT_FDCWD, at("two").c_str(), RENAME_NOREPLACE), 0);
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(read_file(at("two")), "2");
    // A plain rename replaces the target, in contrast to the call with RENAME_NOREPLACE.
    fs::rename(at("one"), at("two"));
    EXPECT_EQ(read_file(at("two")), "1");
}

TEST_F(HostMount, TruncateAndStatfsAndLargeListingsPageThroughMarkers) {
    write_file(at("t"), "0123456789");
    fs::resize_file(at("t"), 4);
    EXPECT_EQ(read_file(at("t")), "0123");
    ASSERT_EQ(shell("truncate -s 0 '" + at("t").string() + "'").status, 0);
    EXPECT_EQ(fs::file_size(at("t")), 0u);

    struct statvfs st {};
    ASSERT_EQ(::statvfs(folder_.str().c_str(), &st), 0);
    // The product is compared, so the test does not depend on the block size the host reports.
    EXPECT_EQ(st.f_blocks * st.f_frsize, 1ULL << 30);

    // More entries than one kernel page holds: every name exactly once.
    fs::create_directory(at("many"));
    for (int i = 0; i < 300; ++i) write_file(at("many/file-" + std::to_string(i)), "");
    std::set<std::string> seen;
    int count = 0;
    for (const auto& item : fs::directory_iterator(at("many"))) {
        seen.insert(item.path().filename());
        ++count;
    }
    // The two checks work together: a name listed twice raises count above 300, and a missing one
    // leaves seen below it.
    EXPECT_EQ(count, 300);
    EXPECT_EQ(seen.size(), 300u);
}

TEST_F(HostMount, UnmountWaitsForAPendingRead) {
    write_file(at("slow"), "late bytes");
    mem_.hold_reads = true;
    std::string got;
    std::thread reader([&] { got = read_file(at("slow")); });
    while (mem_.pending_reads == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Lets the read go 100 ms later from another thread, since this one is about to block in
    // remove_mount_point. The reader must still get the whole content.
    std::thread releaser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        mem_.hold_reads = false;
    });
    fs_->remove_mount_point();
    reader.join();
    releaser.join();
    EXPECT_EQ(got, "late bytes");
    EXPECT_TRUE(fs_->mount_point().empty());
}

TEST_F(HostMount, UnmountEndsTheRequestsOfACallbackThatDoesNotReturn) {
    mem_.nodes[u"\\stuck"] = MemNode{false, "never read"};
    mem_.hold_stuck = true;
    // Starts at 1, which stat does not return, so any other value means the call was answered.
    std::atomic<int> stat_result{1};
    std::atomic<int> stat_error{0};
    std::thread looker([&] {
        struct stat st {};
        const int result = ::stat(at("stuck").c_str(), &st);
        // Stored before stat_result, so that whoever sees the result also sees its errno.
        stat_error = errno;
        stat_result = result;
    });
    while (mem_.stuck_lookups == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::atomic<bool> unmounted{false};
    std::thread unmounter([&] {
        fs_->remove_mount_point();
        unmounted = true;
    });
    // The program waiting on the mount gets its answer while the callback
    // still hangs: the connection is cut, not left for a hand to abort; and
    // the unmount ends without waiting for the callback.
    EXPECT_TRUE(cloudapi::testing::eventually([&] { return stat_result != 1 && unmounted; },
                                              std::chrono::seconds(60)));
    EXPECT_EQ(stat_result, -1);
    EXPECT_EQ(stat_error, ECONNABORTED);
    // Still 1, which shows that the answer and the unmount came while the callback was hanging.
    EXPECT_EQ(mem_.stuck_lookups, 1);
    EXPECT_FALSE(cloudapi::testing::mounted(folder_.path()));
    // The checks above are EXPECTs, so the test gets here even when they fail; leaving early would
    // destroy threads that were not joined and end the process.
    mem_.hold_stuck = false;
    unmounter.join();
    looker.join();
    EXPECT_TRUE(fs_->mount_point().empty());
}

// Every request is answered within the volume's request time-out, also
// when its callback never returns.
class BoundedHostMount : public HostMount {
protected:
    std::uint32_t request_timeout_ms() const override { return 1500; }
};

TEST_F(BoundedHostMount, LookUpsThatNeverReturnAreAnsweredEioAndTheMountGoesOnAnswering) {
    mem_.nodes[u"\\other"] = MemNode{false, "still served"};
    // More hung callbacks than the volume has dispatcher threads, each in a
    // folder of its own (the kernel sends one look-up of a folder at a time).
    constexpr int kStuck = 12;
    for (int i = 0; i < kStuck; ++i) {
        const std::u16string folder = u"\\d" + utf8_to_utf16(std::to_string(i));
        // The folder needs a node of its own, as the kernel looks it up before the name inside it.
        mem_.nodes[folder] = MemNode{true, {}};
        mem_.nodes[folder + u"\\stuck"] = MemNode{};
    }
    mem_.hold_stuck = true;
    std::vector<std::thread> lookers;
    std::vector<int> errors(kStuck, 0);
    std::atomic<int> answered{0};
    for (int i = 0; i < kStuck; ++i) {
        lookers.emplace_back([&, i] {
            struct stat st {};
            // Each thread writes its own element and then raises answered, so the vector can be
            // read once all 12 are counted. An element left at 0 means that stat succeeded.
            if (::stat(at("d" + std::to_string(i) + "/stuck").c_str(), &st) != 0) errors[i] = errno;
            ++answered;
        });
    }
    EXPECT_TRUE(cloudapi::testing::eventually([&] { return answered == kStuck; }, std::chrono::seconds(60)));
    EXPECT_EQ(errors, std::vector<int>(kStuck, EIO));
    // Every one of those callbacks still hangs, and the mount answers.
    EXPECT_EQ(mem_.stuck_lookups, kStuck);
    EXPECT_EQ(read_file(at("other")), "still served");
    write_file(at("new"), "written meanwhile");
    EXPECT_EQ(read_file(at("new")), "written meanwhile");
    // The callbacks that come back late answer nothing more; the names are
    // found as usual afterwards.
    mem_.hold_stuck = false;
    for (auto& looker : lookers) looker.join();
    // Joining the lookers does not show that the callbacks have returned, as the time-out had
    // already answered their stats; the counter does.
    EXPECT_TRUE(cloudapi::testing::eventually([&] { return mem_.stuck_lookups == 0; }));
    EXPECT_TRUE(fs::exists(at("d3/stuck")));
}

TEST_F(BoundedHostMount, AReadThatNeverCompletesIsAnsweredEioAndItsLateCompletionIsDropped) {
    mem_.nodes[u"\\late"] = MemNode{false, "late bytes"};
    mem_.hold_reads = true;
    // The same descriptor serves both reads, so the second shows that the handle still works after
    // the time-out.
    const int fd = ::open(at("late").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    char buffer[64];
    EXPECT_EQ(::pread(fd, buffer, sizeof buffer, 0), -1);
    EXPECT_EQ(errno, EIO);
    ASSERT_EQ(mem_.completed_reads, 0);
    mem_.hold_reads = false;
    EXPECT_TRUE(cloudapi::testing::eventually([&] { return mem_.completed_reads > 0; }));
    // The request was already answered with EIO, so the host no longer knows the Hint that the
    // late response carries.
    EXPECT_EQ(mem_.read_response_status, STATUS_TRANSACTION_NOT_FOUND);
    // The next read is answered by its own completion.
    EXPECT_EQ(::pread(fd, buffer, sizeof buffer, 0), 10);
    EXPECT_EQ(std::string(buffer, 10), "late bytes");
    ::close(fd);
}

class ReadOnlyHostMount : public HostMount {
protected:
    bool read_only() const override { return true; }
};

TEST_F(ReadOnlyHostMount, WritesAreRefusedWithEROFS) {
    // Put straight into the tree, because the mount itself would refuse to create it.
    mem_.nodes[u"\\kept"] = MemNode{false, "data"};
    EXPECT_EQ(read_file(at("kept")), "data");
    EXPECT_EQ(::open(at("kept").c_str(), O_WRONLY), -1);
    EXPECT_EQ(errno, EROFS);
    EXPECT_EQ(::mkdir(at("new").c_str(), 0755), -1);
    EXPECT_EQ(errno, EROFS);
    EXPECT_EQ(::unlink(at("kept").c_str()), -1);
    EXPECT_EQ(errno, EROFS);
}

}  // namespace
}  // namespace cloudapi::drives::fuse_host
