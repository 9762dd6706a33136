// One timed PUT for the WebDAV share benchmark (dav_share.sh): sends
// <MiB> MiB of random bytes to <URL> over HTTP/1.1 or HTTP/2 (prior
// knowledge) and prints two figures in seconds: until the last body byte
// was handed to the connection, and from then until the answer came (the
// server's commit). Loopback buffers a few MiB between the two, the same
// for every server measured.
// Usage: dav_put_driver <URL> <MiB> <1.1|2> [<user:password>]
// Ends with 1 when the answer is not 201 or 204.
#include <curl/curl.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kBlock = 4 << 20;

struct Source {
    std::vector<char> block;
    std::uint64_t left = 0;
    std::size_t at = 0;
    Clock::time_point done{};
};

std::size_t give(char* out, std::size_t size, std::size_t count, void* user) {
    auto& source = *static_cast<Source*>(user);
    if (source.left == 0) return 0;
    std::size_t n = std::min<std::uint64_t>({size * count, source.left, source.block.size() - source.at});
    std::memcpy(out, source.block.data() + source.at, n);
    source.at = (source.at + n) % source.block.size();
    source.left -= n;
    // Curl asks no more once it has the announced size.
    if (source.left == 0) source.done = Clock::now();
    return n;
}

std::size_t drop(char*, std::size_t size, std::size_t count, void*) { return size * count; }

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4 && argc != 5) {
        std::fprintf(stderr, "usage: dav_put_driver <URL> <MiB> <1.1|2> [<user:password>]\n");
        return 2;
    }
    Source source;
    source.block.resize(kBlock);
    std::mt19937_64 random(std::random_device{}());
    for (std::size_t i = 0; i + 8 <= source.block.size(); i += 8) {
        const std::uint64_t value = random();
        std::memcpy(source.block.data() + i, &value, 8);
    }
    const std::uint64_t bytes = static_cast<std::uint64_t>(std::atoll(argv[2])) << 20;
    source.left = bytes;
    const bool http2 = std::string(argv[3]) == "2";

    curl_global_init(CURL_GLOBAL_DEFAULT);
    CURL* curl = curl_easy_init();
    curl_slist* headers = curl_slist_append(nullptr, "Expect:");
    curl_easy_setopt(curl, CURLOPT_URL, argv[1]);
    curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(bytes));
    curl_easy_setopt(curl, CURLOPT_READFUNCTION, give);
    curl_easy_setopt(curl, CURLOPT_READDATA, &source);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, drop);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_UPLOAD_BUFFERSIZE, 2L << 20);
    curl_easy_setopt(curl, CURLOPT_HTTP_VERSION,
                     http2 ? CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE : CURL_HTTP_VERSION_1_1);
    if (argc == 5) {
        curl_easy_setopt(curl, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
        curl_easy_setopt(curl, CURLOPT_USERPWD, argv[4]);
    }
    const auto start = Clock::now();
    const CURLcode result = curl_easy_perform(curl);
    const auto end = Clock::now();
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    if (result != CURLE_OK || (status != 201 && status != 204) || source.done == Clock::time_point{}) {
        std::fprintf(stderr, "dav_put_driver: PUT %s: %s, status %ld\n", argv[1], curl_easy_strerror(result),
                     status);
        return 1;
    }
    const double body = std::chrono::duration<double>(source.done - start).count();
    const double commit = std::chrono::duration<double>(end - source.done).count();
    std::printf("%.4f %.4f\n", body, commit);
    return 0;
}
