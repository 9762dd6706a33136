// Download links and the expiry written into them.
#include <charconv>
#include <limits>

#include <boost/url/parse.hpp>

#include "storages/api189/cloud189_api.hpp"
#include "storages/api189/request.hpp"
#include "storages/api189/xml_record.hpp"
#include "kit/logging/logging.hpp"

namespace cloudapi::storages::api189 {

using kit::FileTime;
using kit::Result;
using kit::Task;
using kit::fail;
using kit::kFileTimeTicksPerSecond;
using kit::kUnixEpochFileTime;
using vfs::entry::Entry;
using vfs::provider::DownloadUrl;

namespace {

// Times above the largest signed 64-bit value are refused, so that an expiry also fits where a
// FILETIME is held as a signed number.
constexpr FileTime kLastFileTime = static_cast<FileTime>(std::numeric_limits<std::int64_t>::max());

// Reads a decimal number that must fill the whole text, with at most one "+" before it. "+15"
// gives 15; "", "+", "-1" and "1 5" give nothing.
std::optional<std::uint64_t> digits(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    std::uint64_t value = 0;
    // The characters are known to be digits by now, so what can still fail is the range: a number
    // above 18446744073709551615 comes back as an error in `ec`.
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// The epoch plus `count` units of `ticks_per_unit`, when it is a FILETIME.
std::optional<FileTime> after_epoch(std::uint64_t count, std::uint64_t ticks_per_unit) {
    // Dividing the room left after the epoch, instead of multiplying `count`, keeps a huge count
    // from wrapping round to a small time. With room for 25 ticks and 10 ticks a unit, counts up
    // to 2 pass, and the sum below cannot overflow.
    if (count > (kLastFileTime - kUnixEpochFileTime) / ticks_per_unit) return std::nullopt;
    return kUnixEpochFileTime + count * ticks_per_unit;
}

// One pass from left to right; text just inserted is not searched again, so "&amp;amp;" becomes
// "&amp;" and not "&". `from` must not be empty, or the search would find the same place for ever.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
    // Built anew rather than replaced in place, where g++ 12 warns falsely
    // about the copy inside std::string::replace.
    std::string out;
    std::size_t start = 0;
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, start)) {
        out.append(text, start, at - start).append(to);
        start = at + from.size();
    }
    // The rest after the last match, which is the whole text when nothing matched and nothing when
    // a match ended it.
    out.append(text, start);
    text = std::move(out);
}

}  // namespace

std::optional<FileTime> Cloud189API::download_url_expiry(std::string_view url) const {
    auto parsed = boost::urls::parse_absolute_uri(url);
    if (!parsed) return std::nullopt;
    boost::urls::encoding_opts options;
    // A "+" in the query decodes to a space, which digits() refuses; only an escaped "%2B" reaches
    // it as a plus sign.
    options.space_as_plus = true;
    for (const auto param : parsed->params(options)) {
        if (!param.has_value) continue;
        std::optional<FileTime> when;
        if (param.key == "Expires") {
            if (auto seconds = digits(param.value)) when = after_epoch(*seconds, kFileTimeTicksPerSecond);
        } else if (param.key == "expired") {
            if (auto millis = digits(param.value)) when = after_epoch(*millis, kFileTimeTicksPerSecond / 1000);
        }
        // An unreadable value does not end the search: "Expires=x&expired=2000" skips the first
        // parameter and gives two seconds after the epoch.
        if (when) return when;
    }
    return std::nullopt;
}

Task<Result<DownloadUrl>> Cloud189API::get_download_url(const Entry& entry) {
    const Cloud189Id split = split_189_id(entry.get_id());
    const char* path = split.family_id ? "/family/file/getFileDownloadUrl.action" : "/getFileDownloadUrl.action";
    auto url = cloud189_url(hosts().web_api, "CLOUD189_API_URL", path);
    if (!url) co_return fail(url.error());
    Cloud189Call call;
    call.url = std::move(*url);
    call.query = {{"fileId", split.id}};
    if (split.family_id) call.query.emplace_back("familyId", *split.family_id);
    auto body = co_await request_189(*this, std::move(call));
    if (!body) {
        TV_ERROR(kCloud189Target, "error getting download url {}", body.error().diagnostic());
        co_return fail(body.error());
    }
    // The link is the text of the answer's root element itself, not of a child element.
    auto link = read_xml_record(*body, [](const XmlRecord& root) { return root.own_text(); });
    if (!link) co_return fail(link.error());
    DownloadUrl record;
    record.expire_time = download_url_expiry(*link);
    // The link keeps its scheme: an https link stays encrypted on the way.
    record.url = std::move(*link);
    // "a=1&amp;b=2" becomes "a=1&b=2", the form in which a query's parameters are told apart.
    replace_all(record.url, "&amp;", "&");
    co_return record;
}

}  // namespace cloudapi::storages::api189
