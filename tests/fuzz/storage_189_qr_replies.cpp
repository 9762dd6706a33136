// The replies of the 189 QR sign-in as the sign-in reads them: the PC
// login page scraped for its parameters, the QR code, the scan state and
// the session.
#include <cstddef>
#include <cstdint>
#include <string>

#include "storages/api189/qr_replies.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using cloudapi::storages::api189::read_qr_code;
    using cloudapi::storages::api189::read_scan_state;
    using cloudapi::storages::api189::read_session;
    using cloudapi::storages::api189::scrape_login_page;
    const std::string text(reinterpret_cast<const char*>(data), size);
    (void)scrape_login_page(text);
    (void)read_qr_code(text);
    (void)read_scan_state(text);
    (void)read_session(text);
    return 0;
}
