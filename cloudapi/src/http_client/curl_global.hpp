#pragma once

namespace cloudapi::http_client {

// libcurl's global set-up (OpenSSL's with it) must not run on two threads at
// once, and libcurl runs it itself at the first handle made before it: a
// client built on a worker while the first engine starts could then crash
// inside OpenSSL. Every handle this library makes comes after this call, which
// runs the set-up once and makes every other caller wait until it is done.
void set_up_curl_once();

}  // namespace cloudapi::http_client
