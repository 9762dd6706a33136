// The real serving process against readers that ask for a large folder and
// then take its answer slowly or not at all: a hundred PROPFIND clients
// behind small receive buffers, and a hundred GetSubFiles streams on one
// HTTP/2 connection whose window is closed. What the process holds for
// them stays bounded, a change to the folder meanwhile is seen by the next
// listing, and once they read, each gets the whole listing it asked for.
#include <gtest/gtest.h>

#include <nghttp2/nghttp2.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "crypt/password_cipher.hpp"
#include "storages/apilocalfile.hpp"
#include "support/executable_run.hpp"
#include "support/hostile_client.hpp"
#include "support/resident_memory.hpp"
#include "support/served_account.hpp"
#include "tavrin.pb.h"

namespace {

namespace fs = std::filesystem;
using cloudapi::testing::H2Frame;
using cloudapi::testing::PlainSocket;
using namespace std::chrono_literals;

constexpr int kListedFiles = 10000;
constexpr int kSlowReaders = 100;
constexpr std::size_t kHeldBound = 100 * 1024 * 1024;
// The longest any one read may wait for the server's next bytes.
constexpr auto kNextBytes = std::chrono::milliseconds(60000);
// A receive buffer this small offers the server a window of a few pieces.
constexpr int kSlowReceiveBuffer = 16 * 1024;

std::string numbered_name(int i) {
    char name[32];
    std::snprintf(name, sizeof(name), "file-%05d.txt", i);
    return name;
}

// The number of a name numbered_name made; -1 for any other name.
int number_of(const std::string& name) {
    int number = -1;
    char tail = 0;
    if (name.size() != 14 || std::sscanf(name.c_str(), "file-%5d.tx%c", &number, &tail) != 2 || tail != 't') return -1;
    return number;
}

// What one answer listed: each numbered file at most once, anything else by
// name, with the lengths it gave.
struct ListedFolder {
    std::vector<bool> numbered = std::vector<bool>(kListedFiles, false);
    int numbered_count = 0;
    int repeated = 0;
    std::map<std::string, std::uint64_t> lengths_of_interest;
    std::set<std::string> others;

    void add(const std::string& name, std::uint64_t length) {
        if (name == numbered_name(5)) lengths_of_interest[name] = length;
        const int number = number_of(name);
        if (number < 0 || number >= kListedFiles) {
            others.insert(name);
            lengths_of_interest[name] = length;
            return;
        }
        if (numbered[number]) ++repeated;
        numbered[number] = true;
        ++numbered_count;
    }
};

// The file names and lengths of a Depth 1 multistatus of "/dav/local/".
ListedFolder parse_multistatus(const std::string& xml) {
    ListedFolder listed;
    const std::string prefix = "<D:href>/dav/local/";
    std::size_t at = 0;
    while ((at = xml.find("<D:response>", at)) != std::string::npos) {
        const std::size_t end = xml.find("</D:response>", at);
        if (end == std::string::npos) break;
        const std::string response = xml.substr(at, end - at);
        at = end;
        const std::size_t href = response.find(prefix);
        if (href == std::string::npos) continue;
        const std::size_t href_end = response.find("</D:href>", href);
        const std::string name = response.substr(href + prefix.size(), href_end - href - prefix.size());
        if (name.empty()) continue;  // the folder itself
        std::uint64_t length = 0;
        const std::size_t size = response.find("<D:getcontentlength>");
        if (size != std::string::npos) length = std::stoull(response.substr(size + 20));
        listed.add(name, length);
    }
    return listed;
}

std::string basic_authorization(const std::string& token) {
    const std::string pair = "any:" + token;
    return "Basic " + cloudapi::crypt::base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(pair.data()), pair.size()));
}

// The decoded fields of HEADERS frames, read in the connection's order.
class ResponseFields {
public:
    ResponseFields() { nghttp2_hd_inflate_new(&inflater_); }
    ~ResponseFields() { nghttp2_hd_inflate_del(inflater_); }
    ResponseFields(const ResponseFields&) = delete;
    ResponseFields& operator=(const ResponseFields&) = delete;

    std::map<std::string, std::string> read(const std::string& block) {
        std::map<std::string, std::string> fields;
        const auto* in = reinterpret_cast<const std::uint8_t*>(block.data());
        std::size_t left = block.size();
        while (true) {
            nghttp2_nv field;
            int flags = 0;
            const auto used = nghttp2_hd_inflate_hd2(inflater_, &field, &flags, in, left, 1);
            if (used < 0) {
                ADD_FAILURE() << "HPACK block does not decode";
                break;
            }
            in += used;
            left -= static_cast<std::size_t>(used);
            if (flags & NGHTTP2_HD_INFLATE_EMIT) {
                fields[std::string(reinterpret_cast<const char*>(field.name), field.namelen)] =
                    std::string(reinterpret_cast<const char*>(field.value), field.valuelen);
            }
            if (flags & NGHTTP2_HD_INFLATE_FINAL) {
                nghttp2_hd_inflate_end_headers(inflater_);
                break;
            }
            if (used == 0 && left == 0) break;
        }
        return fields;
    }

private:
    nghttp2_hd_inflater* inflater_ = nullptr;
};

// One GetSubFiles stream of a connection as its frames arrive: the messages
// of its DATA frames, its head and its trailers.
struct SubFilesStream {
    std::string pending;
    ListedFolder listed;
    bool head = false;
    bool ended = false;
    std::string grpc_status;

    void take_data(const std::string& bytes) {
        pending += bytes;
        while (pending.size() >= 5) {
            const auto* prefix = reinterpret_cast<const std::uint8_t*>(pending.data());
            const std::size_t length = (std::size_t(prefix[1]) << 24) | (prefix[2] << 16) | (prefix[3] << 8) | prefix[4];
            if (pending.size() < 5 + length) break;
            tavrin::SubFilesReply reply;
            EXPECT_TRUE(reply.ParseFromArray(pending.data() + 5, static_cast<int>(length)));
            for (const auto& file : reply.cloud_files()) listed.add(file.name(), file.size());
            pending.erase(0, 5 + length);
        }
    }
};

// The streams of one HTTP/2 connection of GetSubFiles calls.
class SubFilesConnection {
public:
    SubFilesConnection(std::uint16_t port, const std::string& token, int streams, bool closed_window)
        : socket_(port) {
        std::string bytes =
            closed_window ? cloudapi::testing::h2_preface_with_zero_window() : cloudapi::testing::h2_preface();
        if (!closed_window) bytes += cloudapi::testing::h2_open_windows();
        tavrin::ListSubFileRequest request;
        request.set_path("/local");
        const std::string message = request.SerializeAsString();
        std::string body(1, '\0');
        for (int shift = 24; shift >= 0; shift -= 8) body += static_cast<char>((message.size() >> shift) & 0xff);
        body += message;
        for (int i = 0; i < streams; ++i) {
            const auto id = static_cast<std::uint32_t>(2 * i + 1);
            bytes += cloudapi::testing::h2_post_request(
                id, "/tavrin.TavrinFileSrv/GetSubFiles",
                {{"content-type", "application/grpc"}, {"te", "trailers"}, {"authorization", "Bearer " + token}},
                body);
            streams_[id];
        }
        EXPECT_TRUE(socket_.send(bytes));
    }

    void open_windows() { EXPECT_TRUE(socket_.send(cloudapi::testing::h2_open_windows())); }

    // Reads until every stream has `what`, or the server stops sending.
    bool read_until_every(bool SubFilesStream::*what) {
        auto every = [&] {
            for (const auto& [id, stream] : streams_)
                if (!(stream.*what)) return false;
            return true;
        };
        while (!every()) {
            if (!socket_.read_more(kNextBytes)) return false;
            bytes_ += socket_.take_received();
            for (const H2Frame& frame : cloudapi::testing::h2_take_frames(bytes_)) take(frame);
        }
        return true;
    }

    const std::map<std::uint32_t, SubFilesStream>& streams() const { return streams_; }

private:
    void take(const H2Frame& frame) {
        if (frame.type == 0x4 && !(frame.flags & 0x1)) {
            EXPECT_TRUE(socket_.send(cloudapi::testing::h2_settings_ack()));
            return;
        }
        auto found = streams_.find(frame.stream);
        if (found == streams_.end()) return;
        SubFilesStream& stream = found->second;
        if (frame.type == 0x0) stream.take_data(frame.payload);
        if (frame.type == 0x1) {
            const auto fields = fields_.read(frame.payload);
            if (stream.head) {
                if (auto status = fields.find("grpc-status"); status != fields.end()) stream.grpc_status = status->second;
            }
            stream.head = true;
        }
        if ((frame.type == 0x0 || frame.type == 0x1) && (frame.flags & 0x1)) stream.ended = true;
        if (frame.type == 0x3) {
            ADD_FAILURE() << "stream " << frame.stream << " was reset";
            stream.ended = true;
        }
    }

    PlainSocket socket_;
    std::string bytes_;
    ResponseFields fields_;
    std::map<std::uint32_t, SubFilesStream> streams_;
};

class SlowListingReaders : public ::testing::Test {
protected:
    void SetUp() override {
        home_ = fs::path(std::getenv("TAVRIN_HOME")) / ::testing::UnitTest::GetInstance()->current_test_info()->name();
        root_ = home_ / "local-root";
        fs::create_directories(root_);
        for (int i = 0; i < kListedFiles; ++i) std::ofstream(root_ / numbered_name(i));
        port_ = cloudapi::testing::free_tcp_port();
        std::ofstream(home_ / "config.toml") << "[webconfig]\nhttp_port = " << port_ << "\n";
        cloudapi::testing::save_accounts(home_, {{std::make_shared<cloudapi::storages::LocalFsAPI>(root_.string()), "/local"}});
        run_ = std::make_unique<cloudapi::testing::ExecutableRun>(home_, std::vector<std::string>{"Start-Service", "1"});
        ASSERT_TRUE(run_->wait_for_output("system initialized!")) << run_->output();
        std::ifstream token_file(home_ / "device_token.txt");
        token_ = std::string((std::istreambuf_iterator<char>(token_file)), std::istreambuf_iterator<char>());
        ASSERT_FALSE(token_.empty());
    }

    std::string propfind_request() const {
        return "PROPFIND /dav/local/ HTTP/1.1\r\nHost: 127.0.0.1\r\nDepth: 1\r\nAuthorization: " +
               basic_authorization(token_) + "\r\nContent-Length: 0\r\n\r\n";
    }

    // The rest of a multistatus on `socket`, read to its end.
    static ListedFolder read_multistatus(PlainSocket& socket) {
        while (socket.received().find("</D:multistatus>") == std::string::npos) {
            if (!socket.read_more(kNextBytes)) break;
        }
        EXPECT_TRUE(socket.received().starts_with("HTTP/1.1 207")) << socket.received().substr(0, 200);
        return parse_multistatus(socket.take_received());
    }

    ListedFolder propfind_listing() {
        PlainSocket socket(port_);
        EXPECT_TRUE(socket.send(propfind_request()));
        return read_multistatus(socket);
    }

    ListedFolder sub_files_listing() {
        SubFilesConnection connection(port_, token_, 1, false);
        EXPECT_TRUE(connection.read_until_every(&SubFilesStream::ended));
        const SubFilesStream& stream = connection.streams().begin()->second;
        EXPECT_EQ(stream.grpc_status, "0");
        return stream.listed;
    }

    // A new file and a longer one, made while the slow readers wait.
    void change_the_folder() {
        std::ofstream(root_ / "added-while-held.txt") << "new";
        std::ofstream(root_ / numbered_name(5)) << "grown";
    }

    // The names of the folder before the change. (A local file's length is
    // read from the disk when its part of the answer is made, so a held
    // reader may show either length of the grown file.)
    static void expect_unchanged_listing(const ListedFolder& listed, const std::string& who) {
        EXPECT_EQ(listed.numbered_count, kListedFiles) << who;
        EXPECT_EQ(listed.repeated, 0) << who;
        EXPECT_TRUE(listed.others.empty()) << who << " listed " << *listed.others.begin();
    }

    static void expect_changed_listing(const ListedFolder& listed) {
        EXPECT_EQ(listed.numbered_count, kListedFiles);
        EXPECT_EQ(listed.others, std::set<std::string>{"added-while-held.txt"});
        EXPECT_EQ(listed.lengths_of_interest.at("added-while-held.txt"), 3u);
        EXPECT_EQ(listed.lengths_of_interest.at(numbered_name(5)), 5u);
    }

    void expect_held_within_bound(std::size_t before, const char* what) {
        const std::size_t held = cloudapi::testing::resident_bytes_of(run_->pid());
        if (cloudapi::testing::kResidentSizeTellsHeldMemory) {
            EXPECT_LT(held, before + kHeldBound) << what << ": resident " << before / (1024 * 1024) << " MB before, "
                                                 << held / (1024 * 1024) << " MB while held";
        }
    }

    fs::path home_;
    fs::path root_;
    std::uint16_t port_ = 0;
    std::string token_;
    std::unique_ptr<cloudapi::testing::ExecutableRun> run_;
};

TEST_F(SlowListingReaders, SlowPropfindReadersOfALargeFolderHoldLittleAndGetWholeAnswers) {
    // A first listing makes what every later one reuses (threads, buffers).
    expect_unchanged_listing(propfind_listing(), "the first listing");
    const std::size_t before = cloudapi::testing::resident_bytes_of(run_->pid());

    std::vector<std::unique_ptr<PlainSocket>> readers;
    for (int i = 0; i < kSlowReaders; ++i) {
        readers.push_back(std::make_unique<PlainSocket>(port_, kSlowReceiveBuffer));
        ASSERT_TRUE(readers.back()->send(propfind_request()));
    }
    // Each status line comes once its listing was made.
    for (auto& reader : readers) ASSERT_TRUE(reader->received_within("HTTP/1.1 207", kNextBytes)) << reader->received();
    expect_held_within_bound(before, "100 slow PROPFIND readers");

    change_the_folder();
    expect_changed_listing(propfind_listing());

    for (int i = 0; i < kSlowReaders; ++i)
        expect_unchanged_listing(read_multistatus(*readers[i]), "slow reader " + std::to_string(i));
}

TEST_F(SlowListingReaders, UnreadSubFilesStreamsOfALargeFolderHoldLittleAndGetWholeAnswers) {
    expect_unchanged_listing(sub_files_listing(), "the first listing");
    const std::size_t before = cloudapi::testing::resident_bytes_of(run_->pid());

    SubFilesConnection held(port_, token_, kSlowReaders, true);
    // Each stream's head comes once its listing was made.
    ASSERT_TRUE(held.read_until_every(&SubFilesStream::head));
    expect_held_within_bound(before, "100 unread GetSubFiles streams");

    change_the_folder();
    expect_changed_listing(sub_files_listing());

    held.open_windows();
    ASSERT_TRUE(held.read_until_every(&SubFilesStream::ended));
    for (const auto& [id, stream] : held.streams()) {
        EXPECT_EQ(stream.grpc_status, "0") << "stream " << id;
        expect_unchanged_listing(stream.listed, "stream " + std::to_string(id));
    }
}

}  // namespace
