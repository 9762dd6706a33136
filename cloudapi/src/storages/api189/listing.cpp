// Folder listings and searches, page by page, and the family spaces shown
// in the personal root.
#include <set>
#include <utility>

#include "storages/api189/cloud189_api.hpp"
#include "storages/api189/records.hpp"
#include "storages/api189/request.hpp"
#include "storages/api189/xml_record.hpp"

namespace cloudapi::storages::api189 {

using kit::ErrorKind;
using kit::Result;
using kit::Task;
using kit::fail;
using vfs::entry::Entry;
using vfs::entry::EntryAttr;
using vfs::entry::FileType;
using vfs::entry::HashKind;
using vfs::entry::TextCell;
using vfs::provider::CloudProvider;
using vfs::provider::EntryList;

namespace {

// Entries asked for in one request; folders and files both count towards the total that ends the
// listing.
constexpr std::uint64_t kPageSize = 130;

}  // namespace

// Reads one page, for listings and searches alike. A field that cannot be read fails the whole
// page instead of dropping its entry, so a listing is never silently incomplete for that reason.
// `suffix` goes after each id: with "_7", the file "12" becomes "12_7", from which later calls
// learn the family space.
Result<Cloud189Page> read_189_file_list(const XmlRecord& list, const std::string& suffix) {
    Cloud189Page page;
    auto count = list.unsigned_number("count");
    if (!count) return fail(count.error());
    page.count = *count;
    for (const XmlRecord& folder : list.list("folder")) {
        auto id = folder.text("id");
        if (!id) return fail(id.error());
        auto name = folder.text("name");
        if (!name) return fail(name.error());
        auto created = folder.time("createDate");
        if (!created) return fail(created.error());
        auto changed = folder.time("lastOpTime");
        if (!changed) return fail(changed.error());
        // The service gives two times for three places: createDate fills the first, lastOpTime
        // both others. Folders get size 0.
        page.folders.push_back(EntryAttr{*id + suffix, std::move(*name), FileType::Directory, 0, *created,
                                         *changed, *changed});
    }
    for (const XmlRecord& file : list.list("file")) {
        auto id = file.text("id");
        if (!id) return fail(id.error());
        auto name = file.text("name");
        if (!name) return fail(name.error());
        auto size = file.unsigned_number("size");
        if (!size) return fail(size.error());
        auto md5 = file.text("md5");
        if (!md5) return fail(md5.error());
        auto created = file.time("createDate");
        if (!created) return fail(created.error());
        auto changed = file.time("lastOpTime");
        if (!changed) return fail(changed.error());
        auto icon = file.optional_record("icon");
        // Two tests on `icon` mean different things: this one asks whether the read failed, the
        // one on `*icon` below whether the file has an icon at all. A file without one is kept,
        // with no thumbnail.
        if (!icon) return fail(icon.error());
        std::optional<std::string> thumbnail;
        if (*icon) {
            // mediumUrl must be readable whenever there is an icon, even if max600 is present and
            // wins below.
            auto medium = (*icon)->text("mediumUrl");
            if (!medium) return fail(medium.error());
            auto large = (*icon)->optional_text("max600");
            if (!large) return fail(large.error());
            thumbnail = large->has_value() ? std::move(**large) : std::move(*medium);
        }
        page.files.push_back(Cloud189Page::File{
            EntryAttr{*id + suffix, std::move(*name), FileType::RegularFile, *size, *created, *changed, *changed},
            std::move(*md5), std::move(thumbnail)});
    }
    return page;
}

Result<std::vector<Cloud189FamilySpace>> read_189_family_list(const XmlRecord& root) {
    auto infos = root.list("familyInfo");
    // An empty list is treated as an error here; family_folders turns it back into "no family
    // folders".
    if (infos.empty()) return fail(ErrorKind::InvalidXmlString, "missing field familyInfo");
    std::vector<Cloud189FamilySpace> out;
    for (const XmlRecord& info : infos) {
        // These numbers are not kept, yet each must read as an unsigned number, or the whole
        // family list is refused.
        for (const char* unused : {"count", "type", "userRole", "useFlag"}) {
            if (auto value = info.unsigned_number(unused); !value) return fail(value.error());
        }
        auto created = info.time("createTime");
        if (!created) return fail(created.error());
        auto family_id = info.unsigned_number("familyId");
        if (!family_id) return fail(family_id.error());
        auto remark = info.text("remarkName");
        if (!remark) return fail(remark.error());
        out.push_back(Cloud189FamilySpace{*family_id, std::move(*remark), *created});
    }
    return out;
}

Task<Result<EntryList>> Cloud189API::get_subfiles(const Entry& folder) {
    co_return co_await list_files_189(folder, std::nullopt);
}

Task<Result<EntryList>> Cloud189API::search(const Entry& folder, std::string keyword) {
    // The presence of the optional, not its text, selects a search, so an empty keyword still goes
    // to the search address.
    co_return co_await list_files_189(folder, std::move(keyword));
}

// Gathers all pages before it returns; an error on a later page discards the entries already
// collected. Within a page, folders come before files.
Task<Result<EntryList>> Cloud189API::list_files_189(const Entry& folder, std::optional<std::string> keyword) {
    // The whole id is kept beside its split form, because the test for the personal root at the
    // end needs it unsplit.
    const std::string folder_id = folder.get_id();
    const Cloud189Id split = split_189_id(folder_id);
    const std::string suffix = split.family_id ? "_" + *split.family_id : "";
    // The keyword is tested first because a search has one address for both kinds of space, while
    // a plain listing has one for each.
    const char* path = keyword ? "/searchFiles.action"
                               : (split.family_id ? "/family/file/listFiles.action" : "/listFiles.action");
    auto url = cloud189_url(hosts().web_api, "CLOUD189_API_URL", path);
    if (!url) co_return fail(url.error());
    // New entries belong to the storage of the folder listed, or to this object when the folder
    // has none. `owner` refers into `storage`, which therefore has to stay in scope for the whole
    // loop.
    const auto storage = folder.get_api();
    const CloudProvider& owner = storage ? *storage : *this;

    EntryList result;
    std::set<std::string> seen;
    std::uint64_t received = 0;
    // The page number is counted here, not derived from the entries held:
    // a short page must not make the next request ask for the same page
    // again, and an empty page ends a listing whose count is never reached.
    // An entry met twice (pages shifting under a change) is kept once.
    for (std::uint64_t page_number = 1;; ++page_number) {
        Cloud189Call call;
        // Copied, not moved: the next page needs the address again.
        call.url = *url;
        call.family = split.family_id.has_value();
        call.query = {{"folderId", split.id},
                      {"pageNum", std::to_string(page_number)},
                      {"pageSize", std::to_string(kPageSize)},
                      {"mediaAttr", "1"},
                      {"iconOption", "15"}};
        if (keyword) {
            call.query.emplace_back("filename", *keyword);
            call.query.emplace_back("recursive", "1");
        } else if (split.family_id) {
            call.query.emplace_back("familyId", *split.family_id);
            call.query.emplace_back("orderBy", "1");
            call.query.emplace_back("descending", "false");
        }
        auto body = co_await request_189(*this, std::move(call));
        if (!body) co_return fail(body.error());
        // The two answers differ in shape. A search has the count and the entries directly under
        // the root; a listing puts them in "fileList", next to a "lastRev" that must be readable
        // but is not used.
        auto page = keyword ? read_xml_record(*body, [&](const XmlRecord& root) { return read_189_file_list(root, suffix); })
                            : read_xml_record(*body, [&](const XmlRecord& root) -> Result<Cloud189Page> {
                                  if (auto rev = root.unsigned_number("lastRev"); !rev) return fail(rev.error());
                                  auto list = root.record("fileList");
                                  if (!list) return fail(list.error());
                                  return read_189_file_list(*list, suffix);
                              });
        if (!page) co_return fail(page.error());

        // Counts what the service sent, repeated entries included, since its own count is compared
        // with this. With a count of 260 and two pages of 130, the loop ends after page 2 even if
        // one entry came twice; counting only the 259 kept would ask for a third page.
        std::uint64_t on_page = 0;
        for (auto& attr : page->folders) {
            ++on_page;
            // The id is copied into the set before `attr` is moved into the entry, so this test
            // has to come first.
            if (!seen.insert(attr.id).second) continue;
            result.push_back(std::make_shared<Entry>(Entry::make(std::move(attr), owner)));
        }
        for (auto& file : page->files) {
            ++on_page;
            if (!seen.insert(file.attr.id).second) continue;
            auto entry = std::make_shared<Entry>(Entry::make(std::move(file.attr), owner));
            entry->set_hash(HashKind::Md5, std::move(file.md5));
            if (file.thumbnail) entry->set_optional_text(TextCell::ThumbnailUrl, *file.thumbnail);
            result.push_back(std::move(entry));
        }
        received += on_page;
        // The count of the page just read is used, so a total that changes during the listing is
        // followed.
        if (on_page == 0 || received >= page->count) break;
    }

    // Family spaces are added once, after the last page. The comparison takes the full id, so a
    // folder inside a family space, whose id has a suffix, does not match.
    if (folder_id == kCloud189Root) {
        for (auto& space : co_await family_folders()) {
            if (!seen.insert(space->get_id()).second) continue;
            result.push_back(std::move(space));
        }
    }
    co_return result;
}

// Returns a plain list, not a Result: a caller cannot tell a failure from an account that has no
// family space.
Task<EntryList> Cloud189API::family_folders() {
    EntryList out;
    auto url = cloud189_url(hosts().web_api, "CLOUD189_API_URL", "/family/manage/getFamilyList.action");
    if (!url) co_return out;
    Cloud189Call call;
    call.url = std::move(*url);
    call.family = true;
    // An account without family spaces (or without a family session) still
    // lists its personal root: this step's failures only leave it out.
    auto body = co_await request_189(*this, std::move(call));
    if (!body) co_return out;
    auto spaces = read_xml_record(*body, read_189_family_list);
    if (!spaces) co_return out;
    for (auto& space : *spaces) {
        // Family 7 with the remark "Home" gets the id "_7" and the name "家庭共享(Home)". Only a
        // creation time is known, so it fills all three times.
        EntryAttr attr{"_" + std::to_string(space.family_id), "家庭共享(" + space.remark_name + ")",
                       FileType::Directory, 0, space.created, space.created, space.created};
        out.push_back(std::make_shared<Entry>(Entry::make(std::move(attr), *this)));
    }
    co_return out;
}

}  // namespace cloudapi::storages::api189
