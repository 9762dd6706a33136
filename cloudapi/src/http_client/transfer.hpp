// One request in flight: its curl handle, the callbacks curl calls on the
// engine thread, and the hand-over of the reply to the waiting task.
//
// Threads: configure() runs on the sender's thread before the engine knows
// the transfer; from start() on, the curl handle and the fields marked
// "engine thread" are touched only there. The waiter's handler, the pause
// flag of the body and the body's end status have their own locks.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/system/error_code.hpp>
#include <curl/curl.h>

#include "kit/core_error.hpp"
#include "http_client/engine.hpp"
#include "http_client/request.hpp"
#include "http_client/response.hpp"
#include "kit/throttler.hpp"
#include "kit/channel.hpp"
#include "kit/piece_buffer.hpp"

namespace cloudapi::http_client {

using kit::ChannelReceiver;
using kit::ChannelSender;
using kit::CoreError;
using kit::PieceBuffer;
using kit::Result;
using kit::Throttler;
using kit::TrySend;
using kit::VoidResult;

class Client;
struct StreamSource;

class Transfer : public std::enable_shared_from_this<Transfer> {
public:
    using HeadSignature = void(boost::system::error_code, std::optional<Result<Response>>);

    // curl hands the body over in bits of at most the request's
    // receive_buffer_size; they are gathered into pieces of up to its
    // body_piece_size, and at most kBufferedBytes of pieces (two pieces at
    // least) wait for the consumer before the transfer pauses.
    static constexpr std::size_t kBufferedBytes = 4 * 1024 * 1024;
    // Until this much of a body came, what is gathered goes out whenever the
    // consumer has taken every piece and it holds kEarlyPiece.
    static constexpr std::size_t kEarlyBytes = 256 * 1024;
    static constexpr std::size_t kEarlyPiece = 64 * 1024;
    // A piece that is not full goes out once its first bytes have waited
    // this long: a fast transfer fills its pieces first and wakes its
    // consumer once per piece, not once per engine round (one receive);
    // a slow one's consumer still gets its bytes this soon.
    static constexpr std::chrono::microseconds kGatherWait{1000};
    // While another transfer waits for its reply's head, a transfer takes
    // at most this much of its body in one engine round, then waits for the
    // next round: curl keeps reading one connection for as long as it has
    // data, and a fast one would hold back a new request's reply meanwhile
    // (its head comes with the first bytes of its body). Transfers whose
    // replies all came do not take turns, which would only cost throughput.
    static constexpr std::size_t kRoundShare = 1024 * 1024;
    // An upload sends at most this much beyond what its limiter has let
    // through: charging runs beside the sending, which pauses only when the
    // limiter falls this far behind.
    static constexpr std::uint64_t kUnpacedBytes = 1024 * 1024;

    // `engine` runs the transfer (see Engine::least_busy).
    Transfer(std::shared_ptr<const Client> client, boost::asio::any_io_executor executor, Engine& engine);
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;
    ~Transfer();

    // Builds the curl handle for `request` (sender's thread).
    VoidResult configure(Request request);

    // Hands the transfer to the engine; `handler` receives the reply once its
    // head is in, or the failure. Its cancellation slot aborts the transfer.
    template <class Handler>
    void start(Handler handler);

    // ---- consumer side, any thread ----
    // Called after each piece taken from the body with a buffer the
    // consumer is done with (reused for a later piece when it has room);
    // resumes a transfer that paused because the consumer was behind.
    void after_receive(PieceBuffer spent);
    // Why the body ended early, once it has ended.
    std::optional<CoreError> body_error() const;
    // Stops the transfer (no-op once it has finished).
    void abort();

    // ---- engine thread ----
    CURL* easy() const { return easy_; }
    // Whether the reply is still due: neither its head went out nor did its
    // body begin.
    bool starting() const { return !head_delivered_ && !body_started_; }
    // Joins the client's shared caches; fails when the transfer was aborted
    // before it could start.
    VoidResult attach();
    void on_done(CURLcode code);
    void on_aborted(CoreError error);
    // Hands the piece gathered so far to the consumer, or pauses the
    // transfer when the consumer is behind.
    void flush_gathered();
    // Whether part of a piece is gathered, and since when.
    bool has_gathered() const { return !gathered_.empty(); }
    std::chrono::steady_clock::time_point gathered_since() const { return gathered_since_; }
    // Whether the engine lists the transfer for a later flush (engine thread).
    bool flush_listed = false;
    // When the transfer has been idle for its limit, none without a limit.
    // While it waits on our side the clock does not run.
    std::optional<std::chrono::steady_clock::time_point> idle_deadline(std::chrono::steady_clock::time_point now);
    // Ends a transfer that stayed idle for its limit (already taken off the engine).
    void on_idle();
    // A new engine round: the transfer may take its share again, and goes
    // on if it only waited for its turn.
    void next_round();

private:
    struct CancelHead {
        std::weak_ptr<Transfer> transfer;
        void operator()(boost::asio::cancellation_type_t type) const;
    };

    VoidResult set_headers(const Request& request, bool multipart);
    VoidResult set_method_and_body(Request& request);
    // A file part of a multipart body, read by curl through on_mime_read.
    struct MimeFile {
        MimeFile(Transfer* owner, int descriptor) : transfer(owner), fd(descriptor) {}
        MimeFile(const MimeFile&) = delete;
        MimeFile& operator=(const MimeFile&) = delete;
        ~MimeFile();
        Transfer* transfer;
        int fd;
        std::uint64_t size = 0;
        std::uint64_t position = 0;
    };
    Result<std::unique_ptr<MimeFile>> open_mime_file(const std::filesystem::path& path);
    VoidResult set_multipart(MultipartBody& body);
    VoidResult open_file(const FileBody& body);
    void set_upload_callbacks();

    void cancel_head();
    void deliver_head();
    void deliver(Result<Response> result);
    void finish(std::optional<CoreError> error);
    void release_curl();
    CoreError error_for(CURLcode code) const;
    void resume_sending();
    // Counts `n` body bytes handed to curl for the upload limiter (engine thread).
    void charge_sent(std::uint64_t n);
    void start_charge();
    void on_charged(std::uint64_t n);
    void resume_receiving();
    TrySend offer_gathered();
    void fetch_next_piece();

    static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* self);
    static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* self);
    static std::size_t on_read(char* data, std::size_t size, std::size_t count, void* self);
    static int on_seek(void* self, curl_off_t offset, int origin);
    static std::size_t on_mime_read(char* data, std::size_t size, std::size_t count, void* file);
    static int on_mime_seek(void* file, curl_off_t offset, int origin);
    static void free_mime_file(void* file);
    // The next bytes of the request body for on_read, or one of curl's read codes.
    static std::size_t read_body(Transfer* self, char* data, std::size_t room);

    std::shared_ptr<const Client> client_;
    // Runs the producer of a streamed request body.
    boost::asio::any_io_executor executor_;
    Engine& engine_;

    // Owned curl objects (engine thread once started).
    CURL* easy_ = nullptr;
    curl_slist* header_list_ = nullptr;
    curl_mime* mime_ = nullptr;
    char error_buffer_[CURL_ERROR_SIZE] = {};
    std::atomic<bool> aborted_{false};

    // Request body (engine thread).
    enum class Source : std::uint8_t { None, Memory, File, Stream };
    Source source_ = Source::None;
    std::string memory_;
    int file_ = -1;
    std::uint64_t file_offset_ = 0;
    std::uint64_t body_length_ = 0;
    std::uint64_t body_position_ = 0;
    std::optional<CoreError> read_error_;
    std::shared_ptr<StreamSource> stream_;
    // The upload limiter this body is charged to, the bytes sent but not
    // charged yet, and those whose charge has not completed, counting those
    // (engine thread).
    Throttler* upload_limiter_ = nullptr;
    std::uint64_t uncharged_ = 0;
    std::uint64_t unpaced_ = 0;
    bool charging_ = false;

    // Reply head as it comes in (engine thread).
    bool head_delivered_ = false;
    // The first body bytes came (the head goes out with their piece).
    bool body_started_ = false;
    std::uint16_t status_ = 0;
    std::string reason_;
    HeaderMap reply_headers_;
    // The curl pause bits in force (engine thread).
    int pause_bits_ = CURLPAUSE_CONT;
    // Body bytes taken in this engine round, and whether the transfer
    // paused because it had its share (engine thread).
    std::size_t round_bytes_ = 0;
    bool waits_turn_ = false;
    // The request's idle limit, and when a byte last moved (engine thread).
    std::optional<std::chrono::milliseconds> idle_limit_;
    std::chrono::steady_clock::time_point last_progress_;
    // Body bytes taken so far, counted up to kEarlyBytes (engine thread).
    std::size_t early_bytes_ = 0;
    // Pieces sent that the consumer has not taken yet.
    std::atomic<std::size_t> unread_pieces_{0};

    // The task waiting for the head.
    std::mutex head_mutex_;
    std::move_only_function<HeadSignature> head_handler_;
    boost::asio::any_io_executor head_executor_;

    // The body stream, in pieces of up to piece_size_.
    std::size_t piece_size_ = 0;
    std::optional<ChannelSender<PieceBuffer>> sender_;        // engine thread
    PieceBuffer gathered_;                                    // engine thread
    std::chrono::steady_clock::time_point gathered_since_;    // engine thread
    // curl is done but the last piece still waits for room (engine thread).
    bool ended_with_piece_ = false;
    std::optional<ChannelReceiver<PieceBuffer>> receiver_;    // until handed over
    mutable std::mutex body_mutex_;
    bool receive_paused_ = false;
    std::optional<CoreError> body_error_;
};

template <class Handler>
void Transfer::start(Handler handler) {
    auto slot = boost::asio::get_associated_cancellation_slot(handler);
    {
        std::lock_guard lock(head_mutex_);
        head_executor_ = boost::asio::get_associated_executor(handler);
        head_handler_ = std::move(handler);
    }
    // Installed before the engine can complete the wait, so that the slot is
    // never touched by two threads at once.
    if (slot.is_connected()) slot.template emplace<CancelHead>(CancelHead{weak_from_this()});
    engine_.post([self = shared_from_this()] { self->engine_.add(self); });
}

}  // namespace cloudapi::http_client
