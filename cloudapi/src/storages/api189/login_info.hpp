// The 189 Cloud login record's saved form (the reader is in
// api/login_records.hpp) and its debug text.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "storages/login_records.hpp"

namespace cloudapi::storages::api189 {

// An array of the eight fields in order, texts with the shortest str
// header, nil for an absent optional text.
std::vector<std::uint8_t> encode_189_login_info(const Cloud189LoginInfo& record);

// LoginInfo { user_name: "…", password: …, session_key: <n bytes>, … }:
// every secret shows only as its length.
std::string debug_text(const Cloud189LoginInfo& record);

}  // namespace cloudapi::storages::api189
