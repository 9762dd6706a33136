// The data folder: every file the serving process keeps lives under it.
// TAVRIN_HOME names it verbatim; otherwise it is the user's home folder (or
// "./" without one) joined with COMPANY_NAME and PRODUCT_NAME. Resolving it
// touches nothing on disk.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace cloudapi::kit {

inline constexpr const char* COMPANY_NAME = "Orvanta";
inline constexpr const char* PRODUCT_NAME = "Tavrin2";

// The resolution rule, from the values of TAVRIN_HOME and the home folder
// variable (nullopt when unset).
std::filesystem::path resolve_data_dir(const std::optional<std::string>& tavrin_home,
                                       const std::optional<std::string>& user_profile);

// A copy of the current data folder (resolved from the environment on first use).
std::filesystem::path get_data_dir();

// Replaces the data folder. Singletons built before keep the paths they formed.
void set_data_dir(std::filesystem::path dir);

// "<data folder>/log", formed anew on every call.
std::filesystem::path get_log_dir();

}  // namespace cloudapi::kit
