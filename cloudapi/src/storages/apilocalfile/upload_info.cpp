/*
 * Converts the two paths of an upload to compact JSON and back, and reads back only an object that
 * holds both as strings.
 */
#include "storages/apilocalfile/upload_info.hpp"

#include "kit/strict_json.hpp"

namespace cloudapi::storages::apilocalfile {

using kit::ErrorKind;
using kit::OrderedJson;
using kit::Result;
using kit::fail;
using kit::parse_strict_json;

std::string upload_info_to_json(const UploadInfo& info) {
    OrderedJson object = OrderedJson::object();
    object["file_path"] = info.file_path;
    object["temp_file_path"] = info.temp_file_path;
    // Paths are ids, made valid UTF-8 when they were built.
    return object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Result<UploadInfo> upload_info_from_json(std::string_view text) {
    // Every refusal carries the whole input text, so the error shows what was stored.
    auto refuse = [&] { return fail(ErrorKind::InvalidJsonString, std::string(text)); };
    auto parsed = parse_strict_json(text);
    if (!parsed || !parsed->is_object()) {
        return refuse();
    }
    auto file_path = parsed->find("file_path");
    auto temp_file_path = parsed->find("temp_file_path");
    // Other keys are ignored and empty strings pass, but {"file_path":"/a"} alone is refused
    // because the second path is missing.
    if (file_path == parsed->end() || temp_file_path == parsed->end() ||
        !file_path->is_string() || !temp_file_path->is_string()) {
        return refuse();
    }
    return UploadInfo{file_path->get<std::string>(), temp_file_path->get<std::string>()};
}

}  // namespace cloudapi::storages::apilocalfile
