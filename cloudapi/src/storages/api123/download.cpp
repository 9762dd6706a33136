// Download links ("/api/v1/file/download_info", no known expiry) and
// offline downloads ("/api/v1/offline/download", one request per address).
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "storages/api123/cloud123_api.hpp"
#include "storages/api123/records.hpp"
#include "storages/api123/request.hpp"
#include "storages/api123/text_lines.hpp"

namespace cloudapi::storages::api123 {

using http_client::FormFields;
using http_client::HttpMethod;
using kit::CoreError;
using kit::ErrorKind;
using kit::OrderedJson;
using kit::Result;
using kit::Task;
using kit::VoidResult;
using kit::dump_compact_json;
using kit::fail;
using vfs::entry::Entry;
using vfs::provider::DownloadUrl;

// The entry's id goes into the query as its own text and is not parsed as a number first. Three
// outcomes are told apart: a failed request passes its error on, a success without data becomes a
// GeneralFailure, and a reply with data gives the link read by read_123_download_url.
Task<Result<DownloadUrl>> Cloud123API::get_download_url(const Entry& entry) {
    FormFields query{{"fileID", entry.get_id()}};
    std::string url = api_url("/api/v1/file/download_info");
    std::optional<std::string> no_body;
    auto reply = co_await request_123(*this, HttpMethod::Get, std::move(url), std::move(query),
                                      std::move(no_body), &read_123_download_url);
    if (!reply) co_return fail(std::move(reply.error()));
    if (!reply->has_value()) co_return fail(ErrorKind::GeneralFailure, "get download url error");
    co_return DownloadUrl{std::move(**reply), {}, std::nullopt};
}

// The folder argument is unnamed and unused, so the requests name no destination. Links are sent
// one after the other, and a failure does not stop the rest: if the second of three fails, the
// third is still sent and the second's error is returned. An error therefore does not mean that
// nothing was submitted, and repeating the call submits the accepted links again. No lines at all
// count as success.
Task<VoidResult> Cloud123API::add_offline_files(const Entry&, std::vector<std::string> urls) {
    std::optional<CoreError> first_failure;
    for (const auto& text : urls) {
        for (auto& line : split_offline_lines(text)) {
            OrderedJson body = OrderedJson::object();
            body["url"] = std::move(line);
            auto encoded = dump_compact_json(body);
            if (!encoded) {
                // A line that cannot be encoded is skipped, and its error is kept if it is the
                // first.
                if (!first_failure) first_failure = std::move(encoded.error());
                continue;
            }
            std::string url = api_url("/api/v1/offline/download");
            std::optional<std::string> payload(std::move(*encoded));
            auto sent = co_await request_123_void(*this, HttpMethod::Post, std::move(url), std::move(payload));
            if (!sent && !first_failure) first_failure = std::move(sent.error());
        }
    }
    if (first_failure) co_return fail(std::move(*first_failure));
    co_return VoidResult{};
}

}  // namespace cloudapi::storages::api123
