#include "storages/api123/ids.hpp"

#include <string>

#include "kit/env_tunables.hpp"
#include "kit/text_forms.hpp"

namespace cloudapi::api {

Result<std::uint64_t> parse_123_id(std::string_view id) {
    if (const auto number = parse_unsigned_tunable<std::uint64_t>(id)) return *number;
    return fail(ErrorKind::InvalidData, "invalid 123pan file id " + debug_quoted(id));
}

}  // namespace cloudapi::api
