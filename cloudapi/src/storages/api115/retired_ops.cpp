// The operations of the retired 115 web storage that end with the removal
// error. None sends a request or touches the directory cache.
#include <boost/url/parse.hpp>

#include "storages/api115/cloud115_api.hpp"
#include "storages/api115/events/account_events.hpp"
#include "storages/api115/removal_error.hpp"
#include "storages/api115/shared_dirs.hpp"
#include "kit/logging/logging.hpp"
#include "storages/api115/log_target.hpp"

namespace cloudapi::storages::api115 {

using kit::ErrorKind;
using kit::Result;
using kit::Task;
using kit::VoidResult;
using kit::fail;
using kit::url_parse_error;
using vfs::entry::Entry;
using vfs::entry::EntryPtr;
using vfs::provider::EntryList;
using vfs::provider::FileDetailProperties;
using vfs::provider::OfflineFileList;
using vfs::provider::SpaceInfo;

namespace {


template <class List>
VoidResult removal_unless_empty(const List& list) {
    if (list.empty()) return {};
    return fail(removal_error());
}

bool is_special_scheme(std::string_view scheme) {
    return scheme == "http" || scheme == "https" || scheme == "ftp" || scheme == "file" || scheme == "ws" ||
           scheme == "wss";
}

std::string joined_lines(const std::vector<std::string>& urls) {
    std::string text;
    for (std::size_t i = 0; i < urls.size(); ++i) {
        if (i != 0) text += '\n';
        text += urls[i];
    }
    return text;
}

}  // namespace

Task<Result<SpaceInfo>> Cloud115API::get_space_info(const Entry&) { co_return fail(removal_error()); }

Task<Result<EntryPtr>> Cloud115API::create_folder(const Entry&, std::string) { co_return fail(removal_error()); }

Task<VoidResult> Cloud115API::delete_entry(const Entry&, bool) { co_return fail(removal_error()); }

Task<VoidResult> Cloud115API::delete_entries(std::vector<Entry> entries, bool) {
    co_return removal_unless_empty(entries);
}

Task<VoidResult> Cloud115API::delete_by_id(std::string, bool) { co_return fail(removal_error()); }

Task<VoidResult> Cloud115API::rename_entry(const Entry&, std::string, NameTaken) { co_return fail(removal_error()); }

Task<VoidResult> Cloud115API::rename_entries(std::vector<std::pair<Entry, std::string>> renames) {
    co_return removal_unless_empty(renames);
}

Task<VoidResult> Cloud115API::copy_entry(const Entry&, const Entry&) { co_return fail(removal_error()); }

Task<VoidResult> Cloud115API::copy_entries(std::vector<Entry> entries, const Entry&) {
    co_return removal_unless_empty(entries);
}

Task<VoidResult> Cloud115API::move_entry(const Entry&, const Entry&, std::string, NameTaken) { co_return fail(removal_error()); }

Task<VoidResult> Cloud115API::move_entries(std::vector<Entry> entries, const Entry&) {
    auto moved = removal_unless_empty(entries);
    // The one change that still succeeds (an empty move) is announced.
    if (moved) co_await events::events_of(*this).send_file_change_notify_to_cloud();
    co_return moved;
}

Task<Result<EntryList>> Cloud115API::get_subfiles(const Entry& folder) {
    TV_DEBUG(kTarget, "115 get_subfiles of {}", folder.get_path());
    co_return fail(removal_error());
}

Task<Result<EntryList>> Cloud115API::search(const Entry& folder, std::string keyword) {
    TV_DEBUG(kTarget, "115 search {} under {}", keyword, folder.get_path());
    co_return fail(removal_error());
}

Task<Result<FileDetailProperties>> Cloud115API::get_file_detail_properties(const Entry& entry) {
    if (entry.get_id() == "0") co_return fail(root_properties_error());
    co_return fail(removal_error());
}

Task<VoidResult> Cloud115API::add_offline_files(const Entry&, std::vector<std::string> urls) {
    co_return judge_offline_text(joined_lines(urls));
}

Task<VoidResult> Cloud115API::remove_offline_files(std::vector<std::string> info_hashes, bool) {
    co_return removal_unless_empty(info_hashes);
}

Task<Result<OfflineFileList>> Cloud115API::get_offline_files(std::uint32_t) { co_return fail(removal_error()); }

Task<Result<OfflineFileList>> Cloud115API::get_offline_files_by_path(const Entry&, bool) {
    co_return fail(removal_error());
}

Task<VoidResult> Cloud115API::add_shared_link(const Entry&, std::string shared_link_url, std::string) {
    auto parsed = boost::urls::parse_uri(shared_link_url);
    if (!parsed) co_return fail(url_parse_error(parsed.error(), shared_link_url));
    std::string scheme(parsed->scheme());
    for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // A link whose path is no hierarchy cannot name a share code.
    if (!is_special_scheme(scheme) && !parsed->has_authority() && !parsed->path().starts_with('/')) {
        co_return fail(ErrorKind::InvalidData, "invalid share link");
    }
    co_return fail(removal_error());
}

}  // namespace cloudapi::storages::api115
