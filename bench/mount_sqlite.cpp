// sqlite3 on the mounted drive of a local folder beside the same folder on
// the disk, in one run: the sqlite3 program runs BENCH_SQLITE_TRANSACTIONS
// (2,000 by default) single-row transactions on a fresh database with its
// default journal and synchronous settings, so each transaction writes and
// fsyncs its journal and the database. BENCH_SQLITE_TURNS turns (3 by
// default), the side that goes first alternating. Prints every turn, the
// medians and spreads (min-max) in seconds, and the time ratio
// ours/direct (goal: at most 10). Skipped without /dev/fuse or sqlite3.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "drives/mount.hpp"

#include "lib/local_folder_drive.hpp"
#include "lib/median.hpp"
#include "lib/mount_wait.hpp"
#include "storages/file_tree_links.hpp"

namespace {

namespace fs = std::filesystem;
using namespace cloudapi;
using Clock = std::chrono::steady_clock;

// State shared by `prepare`, `sqlite_pass`, `main` and `teardown`. `ours_mounted` tells `teardown`
// whether there is a drive to unmount.
struct SqliteSetup {
    fs::path work;
    fs::path source;
    fs::path ours;
    fs::path script;
    cloudapi::drives::DriveHost host;
    bool ours_mounted = false;
};

SqliteSetup& sqlite_setup() {
    static SqliteSetup s;
    return s;
}

// No BEGIN is written, so sqlite3 commits each INSERT as its own transaction. The closing SELECT
// gives the script's only output, the row count that `sqlite_pass` checks.
void write_script(const fs::path& path, int transactions) {
    std::ofstream out(path);
    out << "CREATE TABLE t(id INTEGER PRIMARY KEY, body TEXT);\n";
    for (int i = 0; i < transactions; ++i) out << "INSERT INTO t(body) VALUES('row " << i << " of the bench');\n";
    out << "SELECT count(*) FROM t;\n";
}

// False when a tool is absent or a mount step fails; the setup may then be half built, so `main`
// calls `teardown` in that case too.
bool prepare(int transactions) {
    SqliteSetup& s = sqlite_setup();
    if (::access("/dev/fuse", R_OK | W_OK) != 0 || std::system("command -v sqlite3 >/dev/null") != 0) return false;
    s.work = fs::temp_directory_path() / ("tavrin-sqlite-bench-" + std::to_string(::getpid()));
    s.source = s.work / "source";
    s.ours = s.work / "ours";
    s.script = s.work / "script.sql";
    // Both sides write below the same source folder, so they end on the same disk, but in separate
    // subfolders so that their databases never meet. The drive reaches its own as `ours /
    // "mount"`.
    fs::create_directories(s.source / "disk");
    fs::create_directories(s.source / "mount");
    fs::create_directories(s.ours);
    fs::create_directories(s.work / "home");
    ::setenv("TAVRIN_HOME", (s.work / "home").c_str(), 1);
    write_script(s.script, transactions);

    if (!bench::mount_local_folder(s.host, s.source, s.ours)) return false;
    // Set before the wait, so that a mount which does not come up in time is still unmounted by
    // `teardown`.
    s.ours_mounted = true;
    return bench::wait_for_mount(s.ours, 200);
}

void teardown() {
    SqliteSetup& s = sqlite_setup();
    // Unmounting comes first because `remove_all` would otherwise descend into the mounted drive.
    if (s.ours_mounted) cloudapi::drives::unmount_winfsp(s.host, s.ours.string());
    std::error_code ec;
    fs::remove_all(s.work, ec);
}

// One sqlite3 run on a fresh database in `folder`; seconds, 0 on failure.
double sqlite_pass(const fs::path& folder, int transactions) {
    const fs::path db = folder / "bench.db";
    std::error_code ec;
    // A database left by the previous turn would make CREATE TABLE fail, and a leftover journal
    // could be rolled back into the new file. Missing files are no error here.
    fs::remove(db, ec);
    fs::remove(folder / "bench.db-journal", ec);
    // Kept outside both measured folders, so the output never passes through the drive.
    const fs::path out = sqlite_setup().work / "count.txt";
    const std::string command =
        "sqlite3 '" + db.string() + "' < '" + sqlite_setup().script.string() + "' > '" + out.string() + "'";
    const auto start = Clock::now();
    const int status = std::system(command.c_str());
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::ifstream counted(out);
    // Empty output leaves -1 and text that is no number gives 0; neither can equal `transactions`,
    // which `main` keeps at 1 or more.
    int rows = -1;
    counted >> rows;
    if (status != 0 || rows != transactions) return 0;
    return seconds;
}

}  // namespace

int main() {
    cloudapi::storages::link_file_tree();
    const char* transactions_text = std::getenv("BENCH_SQLITE_TRANSACTIONS");
    // `atoi` gives 0 for text that is no number, so such a value runs 1 transaction, not the
    // default 2000.
    const int transactions = std::max(1, transactions_text ? std::atoi(transactions_text) : 2000);
    const char* turns_text = std::getenv("BENCH_SQLITE_TURNS");
    const int turns = std::max(1, turns_text ? std::atoi(turns_text) : 3);
    if (!prepare(transactions)) {
        std::printf("mount_sqlite: FUSE or sqlite3 unavailable, skipped\n");
        teardown();
        return 0;
    }
    SqliteSetup& s = sqlite_setup();
    std::vector<double> direct, ours, ratios;
    bool ok = true;
    std::printf("sqlite3, %d transactions, %d turns\n", transactions, turns);
    for (int turn = 1; turn <= turns; ++turn) {
        double a = 0, b = 0;
        // With 3 turns, direct goes first in turns 1 and 3, ours in turn 2.
        if (turn % 2 == 1) {
            a = sqlite_pass(s.source / "disk", transactions);
            b = sqlite_pass(s.ours / "mount", transactions);
        } else {
            b = sqlite_pass(s.ours / "mount", transactions);
            a = sqlite_pass(s.source / "disk", transactions);
        }
        // A failed pass counts as 0 s and the turns go on; the exit code becomes 1.
        ok = ok && a > 0 && b > 0;
        direct.push_back(a);
        ours.push_back(b);
        ratios.push_back(a > 0 ? b / a : 0);
        std::printf("turn %d  direct %8.2f s  ours %8.2f s  ours/direct %6.1f\n", turn, a, b, ratios.back());
        std::fflush(stdout);
    }
    // Needs a non-empty vector, which holds because `turns` is at least 1.
    const auto spread = [](const std::vector<double>& v) {
        return std::pair{*std::min_element(v.begin(), v.end()), *std::max_element(v.begin(), v.end())};
    };
    const auto [dmin, dmax] = spread(direct);
    const auto [omin, omax] = spread(ours);
    const auto [rmin, rmax] = spread(ratios);
    std::printf("median direct %.2f s (%.2f-%.2f)  ours %.2f s (%.2f-%.2f)\n", bench::median(direct), dmin, dmax,
                bench::median(ours), omin, omax);
    // The median of the turns' ratios, not the ratio of the medians: direct 2, 4, 5 s and ours 10,
    // 12, 30 s give ratios 5, 3, 6 and so 5.0, where the medians would give 12 / 4 = 3.
    std::printf("sqlite3 time ours/direct: %.1f (turns %.1f-%.1f, goal <= 10)\n", bench::median(ratios), rmin, rmax);
    if (!ok) std::printf("mount_sqlite: a run failed or lost rows\n");
    teardown();
    return ok ? 0 : 1;
}
