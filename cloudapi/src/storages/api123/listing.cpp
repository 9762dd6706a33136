// Folder listings and search: pages of 300 records of "/api/v1/file/list"
// while page × 300 is below the reply's total (a page without "fileList"
// or with an empty one ends the listing). Each record becomes a new
// entry of the account with its MD5 (files only), an enlarged thumbnail
// link and, when the service gives one, a ready download link. A record
// whose name is not one usable path component ("a/b", "..") is left out:
// names become components of the tree's paths.
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "storages/api123/cloud123_api.hpp"
#include "storages/api123/records.hpp"
#include "storages/api123/request.hpp"
#include "kit/logging/logging.hpp"
#include "kit/text_forms.hpp"
#include "kit/vpath.hpp"

namespace cloudapi::storages::api123 {

using http_client::FormFields;
using http_client::HttpMethod;
using kit::Result;
using kit::Task;
using kit::debug_quoted;
using kit::fail;
using kit::filetime_now;
using kit::is_safe_path_component;
using vfs::entry::Entry;
using vfs::entry::EntryAttr;
using vfs::entry::EntryPtr;
using vfs::entry::FileType;
using vfs::entry::HashKind;
using vfs::entry::TextCell;
using vfs::provider::CloudProvider;
using vfs::provider::DownloadUrl;
using vfs::provider::EntryList;

namespace {

constexpr std::uint64_t kPageSize = 300;

void replace_all(std::string& text, std::string_view from, std::string_view to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
}

bool is_http_link(const std::optional<std::string>& text) {
    return text && text->size() >= 4 && text->starts_with("http");
}

EntryPtr entry_of(const Cloud123File& file, const CloudProvider& storage) {
    EntryAttr attr;
    attr.id = std::to_string(file.file_id);
    attr.name = file.filename;
    attr.filetype = file.type == 1 ? FileType::Directory : FileType::RegularFile;
    attr.size = file.size;
    attr.create_time = file.create_at;
    attr.access_time = filetime_now();
    attr.write_time = file.update_at;
    auto entry = std::make_shared<Entry>(Entry::make(std::move(attr), storage));
    if (entry->is_file()) entry->set_hash(HashKind::Md5, file.etag);
    if (is_http_link(file.thumbnail)) {
        std::string thumbnail = *file.thumbnail;
        replace_all(thumbnail, "_24_24", "_480_480");
        replace_all(thumbnail, "w=24&h=24", "w=480&h=480");
        entry->set_optional_text(TextCell::ThumbnailUrl, thumbnail);
    }
    if (is_http_link(file.download_url)) {
        entry->replace_single_record(DownloadUrl{*file.download_url, {}, std::nullopt});
        if (file.thumbnail) entry->set_optional_text(TextCell::PreviewUrl, *file.download_url);
    }
    return entry;
}

Task<Result<EntryList>> list_files_123(const Cloud123API& api, std::string folder_id,
                                       std::optional<std::string> search_text) {
    EntryList entries;
    for (std::uint64_t page = 1;; ++page) {
        FormFields query{{"parentFileId", folder_id},
                         {"page", std::to_string(page)},
                         {"limit", std::to_string(kPageSize)},
                         {"orderBy", "file_name"},
                         {"orderDirection", "asc"},
                         {"trashed", "false"}};
        if (search_text) query.emplace_back("searchData", *search_text);
        std::string url = api.api_url("/api/v1/file/list");
        std::optional<std::string> no_body;
        auto reply = co_await request_123(api, HttpMethod::Get, std::move(url), std::move(query),
                                          std::move(no_body), &read_123_file_list);
        if (!reply) co_return fail(std::move(reply.error()));
        // A success without data is no listing at all, not an empty folder.
        if (!reply->has_value()) co_return fail(no_data_error("list files"));
        const Cloud123FileList& list = **reply;
        // A page with no records ends the listing whatever the total says:
        // a reply promising more but bringing nothing would be asked for
        // without end. Counted before unsafe names are left out.
        if (!list.files || list.files->empty()) co_return entries;
        for (const auto& file : *list.files) {
            if (!is_safe_path_component(file.filename)) {
                TV_WARN(kCloud123LogTarget, "123pan listing skips an item whose name is not a file name: {}",
                        debug_quoted(file.filename));
                continue;
            }
            entries.push_back(entry_of(file, api));
        }
        if (page * kPageSize >= list.total) co_return entries;
    }
}

}  // namespace

Task<Result<EntryList>> Cloud123API::get_subfiles(const Entry& folder) {
    std::string id = folder.get_id();
    std::optional<std::string> no_search;
    co_return co_await list_files_123(*this, std::move(id), std::move(no_search));
}

Task<Result<EntryList>> Cloud123API::search(const Entry& folder, std::string keyword) {
    std::string id = folder.get_id();
    std::optional<std::string> text(std::move(keyword));
    co_return co_await list_files_123(*this, std::move(id), std::move(text));
}

}  // namespace cloudapi::storages::api123
