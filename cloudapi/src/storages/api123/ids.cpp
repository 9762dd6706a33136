/*
 * Turns the decimal id text of an entry into the number that request bodies carry, and fails with
 * the quoted text when it is not one.
 */
#include "storages/api123/ids.hpp"

#include <string>

#include "kit/env_tunables.hpp"
#include "kit/text_forms.hpp"

namespace cloudapi::storages::api123 {

using kit::ErrorKind;
using kit::Result;
using kit::debug_quoted;
using kit::fail;
using kit::parse_unsigned_tunable;

Result<std::uint64_t> parse_123_id(std::string_view id) {
    if (const auto number = parse_unsigned_tunable<std::uint64_t>(id)) return *number;
    return fail(ErrorKind::InvalidData, "invalid 123pan file id " + debug_quoted(id));
}

}  // namespace cloudapi::storages::api123
