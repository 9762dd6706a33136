/*
 * Keeps the user agent in one process-wide cell, read and replaced through two functions.
 * Composing a text stores nothing: its result takes effect only once it is passed to the setter.
 */
#include "storages/open_platform_user_agent.hpp"

#include <fmt/format.h>

#include "kit/data_dir.hpp"
#include "kit/cell.hpp"

namespace cloudapi::storages {

using kit::Cell;
using kit::PRODUCT_NAME;

namespace {

constexpr const char* kPlatformText = "Windows-X64";

// A function-local static is built on first use.
Cell<std::string>& user_agent_cell() {
    static Cell<std::string> cell{std::string("Tavrin/0")};
    return cell;
}

}  // namespace

std::string aliyundrive_user_agent() { return user_agent_cell().get(); }

void set_aliyundrive_user_agent(std::string text) { user_agent_cell().set(std::move(text)); }

std::string compose_user_agent(std::string_view version) {
    return fmt::format("{}/{} ({})", PRODUCT_NAME, version, kPlatformText);
}

}  // namespace cloudapi::storages
