/*
 * Applies renames, moves and removals of entries to the cache database, waiting out a busy
 * database. Each public coroutine wraps its SQL in a body and hands it, with a set of log
 * messages, to run_writer, which runs it inside a transaction on a blocking thread and sleeps
 * between attempts. A body may therefore run several times and must leave its captured data
 * unchanged. The bodies refer to arguments owned by the coroutine's frame, so run_writer has to be
 * awaited before that frame ends.
 */
#include "cache/dir_cache/writers.hpp"

#include <chrono>
#include <functional>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "kit/logging/logging.hpp"
#include "kit/clock.hpp"
#include "kit/runtime.hpp"
#include "kit/text_forms.hpp"
#include "cache/dir_cache/log_target.hpp"

namespace cloudapi::cache::dir_cache {

using kit::CoreError;
using kit::ErrorKind;
using kit::Task;
using kit::VPath;
using kit::VoidResult;
using kit::clock;
using kit::debug_quoted;
using kit::make_error;
using kit::spawn_blocking;

namespace {

// The delay doubles from 100 through 200, 400, 800 and 1600 to 3200 milliseconds and then stays
// there.
constexpr auto kFirstDelay = std::chrono::milliseconds(100);
constexpr auto kLongestDelay = std::chrono::milliseconds(3200);

// The fields are filled by position, so their order matters. A writer that gives only the first
// three keeps the default tolerated, which accepts no error.
struct WriterMessages {
    std::function<void(const CoreError&)> busy;
    std::function<void(const CoreError&)> long_wait;
    std::function<void(const CoreError&)> fatal;
    // Ends the writer with success and a message instead of the fatal one.
    std::function<bool(const CoreError&)> tolerated = [](const CoreError&) { return false; };
};

// Runs `body` in one transaction per attempt until it commits or fails with
// something other than a busy database.
Task<VoidResult> run_writer(DbConnection& connection,
                            std::function<VoidResult(DbConnection&)> body,
                            WriterMessages messages) {
    auto delay = std::chrono::milliseconds(kFirstDelay);
    for (;;) {
        bool body_failed = false;
        // body_failed separates errors of the body from those of BEGIN and COMMIT, as only the
        // former are retried or logged here.
        auto attempt = [&connection, &body, &body_failed]() -> VoidResult {
            // A deferred transaction takes no lock in SQLite until a statement needs one, so a
            // busy database can first show up inside the body.
            auto begun = connection.execute("BEGIN DEFERRED");
            if (!begun) {
                return begun;
            }
            auto done = body(connection);
            // The rollback frees the connection for another attempt; with the transaction still
            // open, the next BEGIN would fail.
            if (!done) {
                body_failed = true;
                (void)connection.execute("ROLLBACK");
                return done;
            }
            auto committed = connection.execute("COMMIT");
            // A failed COMMIT can leave the transaction open, so it is ended explicitly before the
            // error is returned.
            if (!committed) {
                (void)connection.execute("ROLLBACK");
            }
            return committed;
        };
        // The lambda refers to locals of this frame, which stay alive because the coroutine is
        // suspended until the attempt is over.
        VoidResult result = co_await spawn_blocking(attempt);
        // Success and errors of BEGIN or COMMIT go to the caller as they are.
        if (result || !body_failed) {
            co_return result;
        }
        const CoreError& error = result.error();
        if (is_db_busy(error)) {
            messages.busy(error);
            co_await clock().sleep(delay);
            // The first long_wait message follows the sixth busy attempt, after 6300 milliseconds
            // of sleep in all, and one follows each further wait. The number of attempts has no
            // limit.
            if (delay >= kLongestDelay) {
                messages.long_wait(error);
            } else {
                delay *= 2;
            }
            continue;
        }
        if (!messages.tolerated(error)) {
            messages.fatal(error);
        }
        // Both ways out give the caller success; only the log tells that the body's work was
        // rolled back.
        co_return VoidResult{};
    }
}

std::string keys_debug(const std::vector<FileRowKey>& keys) {
    std::vector<std::string> parts;
    for (const auto& key : keys) {
        parts.push_back(fmt::format("({}, {}, {})", debug_quoted(key.id), debug_quoted(key.api_name),
                                    debug_quoted(key.api_user)));
    }
    return fmt::format("[{}]", fmt::join(parts, ", "));
}

// The range of path texts strictly below `path`.
std::pair<std::string, std::string> below(const std::string& path) {
    // The upper bound replaces the last slash by the next character, '0'. For "/a/b" the range
    // runs from "/a/b/" up to but excluding "/a/b0": "/a/b/x" lies inside, "/a/b" and "/a/bc"
    // outside. The root already ends in a slash and gets no second one.
    std::string low = path.ends_with('/') ? path : path + "/";
    std::string high = low;
    high.back() = '/' + 1;
    return {low, high};
}

}  // namespace

// Gives the moved rows their new parent, then rewrites the paths of cached listings for moved
// folders. It opens no transaction itself, so the caller must hold one for a failure halfway to be
// undone.
VoidResult move_entries_in_db_internal(DbConnection& c, const std::vector<MoveItem>& items,
                                       const std::string& dest) {
    auto dest_id = cached_item_id(c, dest);
    if (!dest_id) {
        return std::unexpected(dest_id.error());
    }
    // The outer result tells a failed query from an empty one; a destination without a cached_item
    // row is reported as an error because the files would have no parent id.
    if (!*dest_id) {
        return std::unexpected(make_error(ErrorKind::SqliteError, "Query returned no rows"));
    }
    for (const auto& item : items) {
        auto moved = c.execute(
            "UPDATE files SET parent_id = ? WHERE id = ? AND api_name = ? AND api_user = ?",
            {**dest_id, item.id, item.api_name, item.api_user});
        if (!moved) {
            return moved;
        }
    }
    for (const auto& item : items) {
        const VPath old_path(item.old_path);
        // Files have no listings of their own, and the root has no name to join to the
        // destination.
        if (!item.is_dir || old_path.is_root()) {
            continue;
        }
        const std::string from = old_path.str();
        const std::string to = VPath(dest).join(old_path.file_name()).str();
        const auto [low, high] = below(from);
        auto rows = c.query("SELECT path FROM cached_item WHERE path >= ? AND path < ?",
                            {low, high}, false);
        if (!rows) {
            return std::unexpected(rows.error());
        }
        const std::string new_low = below(to).first;
        // Moving "/a/b" into "/c" gives low "/a/b/" and new_low "/c/b/", so the path "/a/b/x"
        // loses its first five characters and becomes "/c/b/x".
        for (const auto& row : *rows) {
            const auto* path = std::get_if<std::string>(&row.at(0));
            if (!path) {
                continue;
            }
            auto updated = c.execute("UPDATE cached_item SET path = ? WHERE path = ?",
                                     {new_low + path->substr(low.size()), *path});
            if (!updated) {
                if (is_db_constraint(updated.error())) {
                    TV_WARN(kTarget,
                            "move_entries_in_db_internal failed with constraint violation: {}",
                            updated.error().diagnostic());
                }
                return updated;
            }
        }
        // The folder's own row needs a separate update, since below() covers only paths strictly
        // under it.
        auto own = c.execute("UPDATE cached_item SET path = ? WHERE path = ?", {to, from});
        if (!own) {
            return own;
        }
    }
    return {};
}

Task<VoidResult> rename_entry_in_db(PooledConnection connection, RenameRecord record) {
    auto body = [&record](DbConnection& c) -> VoidResult {
        auto parent_id = cached_item_id(c, record.new_parent);
        if (!parent_id) {
            return std::unexpected(parent_id.error());
        }
        if (!*parent_id) {
            return std::unexpected(make_error(ErrorKind::SqliteError, "Query returned no rows"));
        }
        auto updated = c.execute(
            "UPDATE files SET parent_id = ?, name = ?, original_name = ? WHERE id = ? AND "
            "api_name = ? AND api_user = ?",
            {**parent_id, record.new_name, record.original_name, record.id, record.api_name,
             record.api_user});
        if (!updated) {
            return updated;
        }
        // Listings are stored by path, so they need rewriting only when a folder's path really
        // changed.
        if (record.is_dir && record.old_path != record.new_path) {
            return rename_path_in_db_internal(c, record.old_path, record.new_path);
        }
        return {};
    };
    auto fatal = [&record](const CoreError& e) {
        TV_ERROR(kTarget, "rename_entry_in_db from {} to {} fatal error: {}", record.old_path,
                 record.new_path, e.diagnostic());
    };
    WriterMessages messages{
        [](const CoreError& e) {
            TV_WARN(kTarget, "rename_entry_in_db failed with database busy: {}", e.diagnostic());
        },
        [&record](const CoreError& e) {
            TV_WARN(kTarget, "rename_entry_in_db from {} to {} fatal error: {}", record.old_path,
                    record.new_path, e.diagnostic());
        },
        fatal};
    co_return co_await run_writer(*connection, body, std::move(messages));
}

Task<VoidResult> move_entries_in_db(PooledConnection connection, std::vector<MoveItem> items,
                                    std::string dest) {
    auto body = [&items, &dest](DbConnection& c) {
        return move_entries_in_db_internal(c, items, dest);
    };
    auto fatal = [](const CoreError& e) {
        TV_ERROR(kTarget, "move_entries_in_db fatal error: {}", e.diagnostic());
    };
    WriterMessages messages{
        [](const CoreError& e) {
            TV_WARN(kTarget, "move_entries_in_db failed with database busy: {}", e.diagnostic());
        },
        fatal, fatal, [](const CoreError& e) {
            if (!is_db_constraint(e)) {
                return false;
            }
            TV_WARN(kTarget, "move_entries_in_db failed with constraint violation: {}",
                    e.diagnostic());
            return true;
        }};
    co_return co_await run_writer(*connection, body, std::move(messages));
}

Task<VoidResult> remove_entries_from_db(PooledConnection connection,
                                        std::vector<FileRowKey> keys) {
    auto body = [&keys](DbConnection& c) { return remove_entries_from_db_internal(c, keys); };
    auto fatal = [&keys](const CoreError& e) {
        TV_ERROR(kTarget, "remove_entries_from_db ids: {} fatal error: {}", keys_debug(keys),
                 e.diagnostic());
    };
    // The same fatal callback also serves as long_wait, so its message can appear while attempts
    // are still going on.
    WriterMessages messages{
        [](const CoreError& e) {
            TV_WARN(kTarget, "remove_entries_from_db failed with database busy: {}",
                    e.diagnostic());
        },
        fatal, fatal};
    co_return co_await run_writer(*connection, body, std::move(messages));
}

}  // namespace cloudapi::cache::dir_cache
