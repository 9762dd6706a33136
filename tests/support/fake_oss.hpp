// An object store on 127.0.0.1 speaking the multipart-upload requests of
// the uploaders: it checks every request's signature with its own code
// (secret "oss-secret"), each part's Content-MD5, pages ListParts two parts
// at a time, and on completion checks x-oss-hash-sha1 against the assembled
// object and answers with the callback's JSON. Bucket hosts are
// <bucket>.localhost, which the HTTP client resolves to loopback.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/fake_http_server.hpp"

namespace cloudapi::testing {

class FakeOss {
public:
    static constexpr const char* kSecret = "oss-secret";

    FakeOss();

    // "http://localhost:<port>": the endpoint a token names.
    std::string endpoint() const;
    FakeHttpServer& server() { return server_; }

    // The assembled objects by key.
    std::map<std::string, std::string> objects() const;
    // Stored parts of an upload, by number.
    std::map<std::uint64_t, std::string> parts(const std::string& upload_id) const;
    // How many parts each completed upload was made of, in completion order.
    std::vector<std::size_t> completed_parts() const;
    // Requests whose signature did not match.
    int bad_signatures() const;
    // Part uploads answer 500 this many times before they are taken.
    void fail_part_uploads(int times);
    // Parts from this number on answer 500 (0: none).
    void fail_from_part(std::uint64_t number);
    // The completion answers 500.
    void fail_completion(bool fail);
    // The callback a completed upload's store calls: given the object's key
    // and its bytes, its reply is the completion's reply (by default a
    // fixed record of "new-<key>"). Called under the store's lock.
    using Callback = std::function<FakeResponse(const std::string& key, const std::string& object)>;
    void on_completion(Callback callback);
    // Forgets every open multipart upload, as the store does after a few
    // days: their ids answer NoSuchUpload.
    void expire_uploads();

    struct State {
        mutable std::mutex mutex;
        std::map<std::string, std::map<std::uint64_t, std::string>> uploads;
        std::map<std::string, std::string> objects;
        int bad_signatures = 0;
        int failing_parts = 0;
        std::uint64_t failing_from = 0;
        bool failing_completion = false;
        int next_upload = 0;
        Callback callback;
        std::vector<std::size_t> completed_parts;
    };

private:
    std::shared_ptr<State> state_ = std::make_shared<State>();
    FakeHttpServer server_;
};

}  // namespace cloudapi::testing
