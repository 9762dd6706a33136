/*
 * Runs libcurl's global set-up a single time, however many threads ask for it.
 */
#include "http_client/curl_global.hpp"

#include <curl/curl.h>

#include <mutex>

namespace cloudapi::http_client {

void set_up_curl_once() {
    static std::once_flag done;
    std::call_once(done, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace cloudapi::http_client
