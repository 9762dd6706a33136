#include "http_client/transfer.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>

#include <unistd.h>

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "http_client/client.hpp"
#include "http_client/stream_source.hpp"
#include "kit/buffer_pool.hpp"
#include "kit/wait_queue.hpp"

namespace cloudapi::http_client {

using kit::CoreError;
using kit::ErrorKind;
using kit::FacilityError;
using kit::PieceBuffer;
using kit::Result;
using kit::Task;
using kit::Throttler;
using kit::TrySend;
using kit::VoidResult;
using kit::curl_error;
using kit::fail;
using kit::http_reason_phrase;
using kit::io_error_from_errno;
using kit::piece_buffers;
using kit::throttler_consume;

namespace {

std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                             text.back() == '\n')) {
        text.remove_suffix(1);
    }
    return text;
}

CoreError stopped_error(std::string_view why) {
    return CoreError(ErrorKind::HttpClientError, FacilityError{0, std::string(why)});
}

// "HTTP/1.1 404 Not Found", "HTTP/2 200": the status and the phrase.
bool parse_status_line(std::string_view line, std::uint16_t& status, std::string& reason) {
    std::size_t space = line.find(' ');
    if (space == std::string_view::npos) return false;
    std::string_view rest = line.substr(space + 1);
    if (rest.size() < 3) return false;
    unsigned value = 0;
    auto [end, ec] = std::from_chars(rest.data(), rest.data() + 3, value);
    if (ec != std::errc() || end != rest.data() + 3) return false;
    status = static_cast<std::uint16_t>(value);
    reason = std::string(trim(rest.substr(3)));
    return true;
}

Task<void> fetch_piece(std::shared_ptr<StreamSource> source, std::weak_ptr<Transfer> transfer,
                       std::move_only_function<void(std::shared_ptr<Transfer>)> wake) {
    bool was_waiting = false;
    for (bool done = false; !done;) {
        std::shared_ptr<BodyProducer> producer;
        std::uint64_t generation = 0;
        {
            std::lock_guard lock(source->mutex);
            producer = source->producer;
            generation = source->generation;
        }
        Result<std::optional<std::string>> fetched = std::optional<std::string>();
        try {
            fetched = co_await (*producer)();
        } catch (const std::exception& e) {
            fetched = fail(ErrorKind::GeneralFailure, std::string("request body producer failed: ") + e.what());
        }
        std::lock_guard lock(source->mutex);
        // The body started again meanwhile: this piece belongs to the old run.
        if (source->generation != generation) continue;
        done = true;
        source->fetching = false;
        source->accept(std::move(fetched));
        was_waiting = std::exchange(source->waiting, false);
    }
    if (was_waiting) {
        if (auto alive = transfer.lock()) wake(std::move(alive));
    }
}

}  // namespace

Transfer::Transfer(std::shared_ptr<const Client> client, boost::asio::any_io_executor executor, Engine& engine)
    : client_(std::move(client)), executor_(std::move(executor)), engine_(engine) {}

Transfer::~Transfer() {
    // Only a transfer that never joined the engine still holds its handle.
    release_curl();
}

void Transfer::CancelHead::operator()(boost::asio::cancellation_type_t type) const {
    if (type == boost::asio::cancellation_type::none) return;
    if (auto self = transfer.lock()) self->cancel_head();
}

void Transfer::cancel_head() {
    std::move_only_function<HeadSignature> handler;
    boost::asio::any_io_executor executor;
    {
        std::lock_guard lock(head_mutex_);
        handler = std::exchange(head_handler_, nullptr);
        executor = head_executor_;
    }
    if (!handler) return;
    kit::detail::post_completion_to(executor, std::move(handler), kit::detail::cancelled_error(),
                               std::optional<Result<Response>>());
    abort();
}

void Transfer::abort() {
    aborted_ = true;
    engine_.post([self = shared_from_this()] {
        if (self->engine_.remove(*self)) self->on_aborted(stopped_error("the request was aborted"));
    });
}

void Transfer::after_receive(PieceBuffer spent) {
    unread_pieces_.fetch_sub(1);
    piece_buffers().give(std::move(spent));
    {
        std::lock_guard lock(body_mutex_);
        if (!std::exchange(receive_paused_, false)) return;
    }
    engine_.post([self = shared_from_this()] { self->resume_receiving(); });
}

std::optional<CoreError> Transfer::body_error() const {
    std::lock_guard lock(body_mutex_);
    return body_error_;
}

VoidResult Transfer::attach() {
    if (aborted_) return fail(stopped_error("the request was aborted"));
    CURLcode code = curl_easy_setopt(easy_, CURLOPT_SHARE, client_->share(engine_.index()));
    if (code != CURLE_OK) return fail(curl_error(code, {}));
    last_progress_ = std::chrono::steady_clock::now();
    return {};
}

void Transfer::resume_sending() {
    if (easy_ == nullptr || (pause_bits_ & CURLPAUSE_SEND) == 0) return;
    pause_bits_ &= ~CURLPAUSE_SEND;
    last_progress_ = std::chrono::steady_clock::now();
    // May call the callbacks at once, which may pause again.
    curl_easy_pause(easy_, pause_bits_);
}

void Transfer::resume_receiving() {
    // The piece held back goes first; while there is still no room, the
    // transfer stays paused (and the next piece taken brings us back).
    if (offer_gathered() != TrySend::Sent) return;
    if (ended_with_piece_) {
        ended_with_piece_ = false;
        sender_.reset();
        return;
    }
    if (easy_ == nullptr || (pause_bits_ & CURLPAUSE_RECV) == 0) return;
    pause_bits_ &= ~CURLPAUSE_RECV;
    last_progress_ = std::chrono::steady_clock::now();
    curl_easy_pause(easy_, pause_bits_);
}

TrySend Transfer::offer_gathered() {
    // The head goes out with the body's first piece: the consumer wakes
    // once for both (a body that has not begun by the end of the reply
    // brings the head out in on_done).
    if (!head_delivered_) deliver_head();
    if (gathered_.empty() || !sender_) return TrySend::Sent;
    std::lock_guard lock(body_mutex_);
    // Counted before the consumer can take it.
    unread_pieces_.fetch_add(1);
    TrySend sent = sender_->try_send(gathered_);
    if (sent != TrySend::Sent) unread_pieces_.fetch_sub(1);
    if (sent == TrySend::Full) {
        receive_paused_ = true;
    } else {
        gathered_.clear();
    }
    return sent;
}

void Transfer::next_round() {
    round_bytes_ = 0;
    if (!std::exchange(waits_turn_, false) || easy_ == nullptr) return;
    {
        // Still paused for the consumer: its next take resumes the transfer.
        std::lock_guard lock(body_mutex_);
        if (receive_paused_) return;
    }
    pause_bits_ &= ~CURLPAUSE_RECV;
    last_progress_ = std::chrono::steady_clock::now();
    curl_easy_pause(easy_, pause_bits_);
}

std::optional<std::chrono::steady_clock::time_point> Transfer::idle_deadline(
    std::chrono::steady_clock::time_point now) {
    if (!idle_limit_) return std::nullopt;
    // Paused, the transfer waits on us (a producer, the upload limiter, a
    // reader that is behind, its turn): that is no silence of the server.
    if (pause_bits_ != CURLPAUSE_CONT) last_progress_ = now;
    return last_progress_ + *idle_limit_;
}

void Transfer::on_idle() {
    on_aborted(CoreError(ErrorKind::HttpClientError,
                         FacilityError{CURLE_OPERATION_TIMEDOUT,
                                       fmt::format("no data moved for {} ms", idle_limit_->count())}));
}

void Transfer::flush_gathered() {
    if (easy_ == nullptr) return;
    if (offer_gathered() == TrySend::Full && (pause_bits_ & CURLPAUSE_RECV) == 0) {
        pause_bits_ |= CURLPAUSE_RECV;
        curl_easy_pause(easy_, pause_bits_);
    }
}

std::size_t Transfer::on_header(char* data, std::size_t size, std::size_t count, void* self_ptr) {
    auto* self = static_cast<Transfer*>(self_ptr);
    std::size_t length = size * count;
    self->last_progress_ = std::chrono::steady_clock::now();
    // Trailers of a chunked body come after its first bytes.
    if (self->head_delivered_ || self->body_started_) return length;
    std::string_view line = trim(std::string_view(data, length));
    if (line.starts_with("HTTP/")) {
        // A new reply begins: an interim one, a redirect or an auth
        // challenge came before it.
        self->reply_headers_ = HeaderMap();
        self->reason_.clear();
        self->status_ = 0;
        parse_status_line(line, self->status_, self->reason_);
    } else if (!line.empty() && (data[0] == ' ' || data[0] == '\t')) {
        // An obsolete folded line continues the previous field.
        self->reply_headers_.append_to_last(line);
    } else if (std::size_t colon = line.find(':'); colon != std::string_view::npos) {
        self->reply_headers_.add(std::string(trim(line.substr(0, colon))),
                                 std::string(trim(line.substr(colon + 1))));
    }
    return length;
}

std::size_t Transfer::on_body(char* data, std::size_t size, std::size_t count, void* self_ptr) {
    auto* self = static_cast<Transfer*>(self_ptr);
    std::size_t length = size * count;
    if (length == 0) return 0;
    self->body_started_ = true;
    self->last_progress_ = std::chrono::steady_clock::now();
    if (self->round_bytes_ >= kRoundShare && self->engine_.has_starting_transfer()) {
        self->waits_turn_ = true;
        self->pause_bits_ |= CURLPAUSE_RECV;
        return CURL_WRITEFUNC_PAUSE;
    }
    if (self->round_bytes_ == 0) self->engine_.note_receiving(self->shared_from_this());
    // A piece is filled to its buffer's room (at most the piece size): the
    // bits that do not fit complete it and go on in the next piece, so that
    // pieces, which a download keeps as its blocks, are full buffers.
    const std::size_t total = length;
    const std::size_t limit = std::min(self->piece_size_, self->gathered_.capacity());
    if (!self->gathered_.empty() && self->gathered_.size() + length > limit) {
        const std::size_t fits = limit > self->gathered_.size() ? limit - self->gathered_.size() : 0;
        self->gathered_.append(data, fits);
        switch (self->offer_gathered()) {
            case TrySend::Sent: break;
            case TrySend::Closed: return 0;  // nobody reads the body any more: abort
            case TrySend::Full:
                // curl hands the same bits over again once resumed.
                self->gathered_.resize(self->gathered_.size() - fits);
                self->pause_bits_ |= CURLPAUSE_RECV;
                return CURL_WRITEFUNC_PAUSE;
        }
        data += fits;
        length -= fits;
    }
    self->round_bytes_ += total;
    if (length == 0) {
        if (self->early_bytes_ < kEarlyBytes) self->early_bytes_ += total;
        return total;
    }
    if (self->gathered_.empty()) {
        // The first bytes go out in small pieces (see below), which their
        // consumer may keep as they are. A string's room is one byte short
        // of its memory (its terminator), which is then exactly a slot of
        // the piece memory (see huge_page_arena.hpp) instead of one a size
        // class larger.
        const std::size_t room =
            self->early_bytes_ < kEarlyBytes ? std::min(self->piece_size_, 2 * kEarlyPiece) : self->piece_size_;
        const std::size_t needed = std::max(room > 1 ? room - 1 : room, length);
        if (self->gathered_.capacity() < needed) self->gathered_ = piece_buffers().take(needed);
        // A piece that does not fill in time goes out at the end of a round.
        self->gathered_since_ = std::chrono::steady_clock::now();
        if (!self->flush_listed) self->engine_.note_gathered(self->shared_from_this());
    }
    self->gathered_.append(data, length);
    // The first bytes of a body go out in small pieces, whenever the
    // consumer has taken every piece, not once a whole piece is gathered:
    // whoever opened the reply waits for them. Not in every bit curl hands
    // over (16 KiB): each piece costs the consumer a wake-up. (No room: the
    // round's end pauses the transfer as usual.)
    if (self->early_bytes_ < kEarlyBytes) {
        self->early_bytes_ += total;
        if (self->gathered_.size() >= kEarlyPiece && self->unread_pieces_.load() == 0) self->offer_gathered();
    }
    return total;
}

std::size_t Transfer::on_read(char* data, std::size_t size, std::size_t count, void* self_ptr) {
    auto* self = static_cast<Transfer*>(self_ptr);
    // curl asks for more once the last bytes are on their way.
    self->last_progress_ = std::chrono::steady_clock::now();
    // The limiter is behind: the next bytes wait for its charge to end.
    if (self->unpaced_ >= kUnpacedBytes) {
        self->pause_bits_ |= CURLPAUSE_SEND;
        return CURL_READFUNC_PAUSE;
    }
    std::size_t given = read_body(self, data, size * count);
    if (given > 0 && given <= size * count && self->upload_limiter_ != nullptr) self->charge_sent(given);
    return given;
}

void Transfer::charge_sent(std::uint64_t n) {
    uncharged_ += n;
    unpaced_ += n;
    if (!charging_) start_charge();
}

void Transfer::start_charge() {
    const std::uint64_t n = std::exchange(uncharged_, 0);
    charging_ = true;
    auto charge = [](Throttler& limiter, std::uint64_t n, std::weak_ptr<Transfer> transfer,
                     Engine& engine) -> Task<void> {
        // Counted whatever becomes of the transfer: the bytes went out.
        co_await throttler_consume(limiter, n);
        if (auto alive = transfer.lock()) engine.post([alive, n] { alive->on_charged(n); });
    };
    boost::asio::co_spawn(executor_, charge(*upload_limiter_, n, weak_from_this(), engine_), boost::asio::detached);
}

void Transfer::on_charged(std::uint64_t n) {
    charging_ = false;
    const bool held_back = unpaced_ >= kUnpacedBytes;
    unpaced_ -= n;
    if (uncharged_ > 0) start_charge();
    if (held_back && unpaced_ < kUnpacedBytes) resume_sending();
}

Transfer::MimeFile::~MimeFile() { ::close(fd); }

std::size_t Transfer::on_mime_read(char* data, std::size_t size, std::size_t count, void* file_ptr) {
    auto* file = static_cast<MimeFile*>(file_ptr);
    Transfer* self = file->transfer;
    self->last_progress_ = std::chrono::steady_clock::now();
    if (self->unpaced_ >= kUnpacedBytes) {
        self->pause_bits_ |= CURLPAUSE_SEND;
        return CURL_READFUNC_PAUSE;
    }
    std::size_t n = std::min<std::uint64_t>(size * count, file->size - file->position);
    if (n == 0) return 0;
    ssize_t got = ::pread(file->fd, data, n, static_cast<off_t>(file->position));
    if (got <= 0) {
        self->read_error_ = got < 0 ? io_error_from_errno(errno, "reading a file part of the request body")
                                    : CoreError(ErrorKind::UnexpectedEof, "a file part of the request body became shorter");
        return CURL_READFUNC_ABORT;
    }
    file->position += static_cast<std::uint64_t>(got);
    if (self->upload_limiter_ != nullptr) self->charge_sent(static_cast<std::uint64_t>(got));
    return static_cast<std::size_t>(got);
}

int Transfer::on_mime_seek(void* file_ptr, curl_off_t offset, int origin) {
    auto* file = static_cast<MimeFile*>(file_ptr);
    if (origin != SEEK_SET || offset < 0) return CURL_SEEKFUNC_CANTSEEK;
    if (static_cast<std::uint64_t>(offset) > file->size) return CURL_SEEKFUNC_FAIL;
    file->position = static_cast<std::uint64_t>(offset);
    return CURL_SEEKFUNC_OK;
}

void Transfer::free_mime_file(void* file_ptr) { delete static_cast<MimeFile*>(file_ptr); }

std::size_t Transfer::read_body(Transfer* self, char* data, std::size_t room) {
    switch (self->source_) {
        case Source::None: return 0;
        case Source::Memory: {
            std::size_t n = std::min<std::uint64_t>(room, self->memory_.size() - self->body_position_);
            std::memcpy(data, self->memory_.data() + self->body_position_, n);
            self->body_position_ += n;
            return n;
        }
        case Source::File: {
            std::size_t n = std::min<std::uint64_t>(room, self->body_length_ - self->body_position_);
            if (n == 0) return 0;
            ssize_t got = ::pread(self->file_, data, n,
                                  static_cast<off_t>(self->file_offset_ + self->body_position_));
            if (got <= 0) {
                self->read_error_ = got < 0 ? io_error_from_errno(errno, "reading the request body")
                                            : CoreError(ErrorKind::UnexpectedEof,
                                                        "the request body file became shorter");
                return CURL_READFUNC_ABORT;
            }
            self->body_position_ += static_cast<std::uint64_t>(got);
            return static_cast<std::size_t>(got);
        }
        case Source::Stream: break;
    }
    StreamSource& source = *self->stream_;
    std::lock_guard lock(source.mutex);
    if (source.error) return CURL_READFUNC_ABORT;
    if (source.position < source.piece.size()) {
        std::size_t n = std::min(room, source.piece.size() - source.position);
        std::memcpy(data, source.piece.data() + source.position, n);
        source.position += n;
        // Fetch the next piece while curl sends this one.
        if (source.position == source.piece.size() && !source.ended && !source.fetching) {
            self->fetch_next_piece();
        }
        return n;
    }
    if (source.ended) return 0;
    if (!source.fetching) self->fetch_next_piece();
    source.waiting = true;
    self->pause_bits_ |= CURLPAUSE_SEND;
    return CURL_READFUNC_PAUSE;
}

void Transfer::fetch_next_piece() {
    // Called with the source's lock held.
    stream_->fetching = true;
    auto wake = [](std::shared_ptr<Transfer> transfer) {
        Engine& engine = transfer->engine_;
        engine.post([transfer = std::move(transfer)] { transfer->resume_sending(); });
    };
    boost::asio::co_spawn(executor_, fetch_piece(stream_, weak_from_this(), std::move(wake)),
                          boost::asio::detached);
}

int Transfer::on_seek(void* self_ptr, curl_off_t offset, int origin) {
    auto* self = static_cast<Transfer*>(self_ptr);
    if (origin != SEEK_SET || offset < 0) return CURL_SEEKFUNC_CANTSEEK;
    if (self->source_ == Source::Stream) {
        // A stream goes back only to its beginning, through a fresh producer.
        std::lock_guard lock(self->stream_->mutex);
        return offset == 0 && self->stream_->start_again() ? CURL_SEEKFUNC_OK : CURL_SEEKFUNC_CANTSEEK;
    }
    std::uint64_t length = self->source_ == Source::Memory ? self->memory_.size() : self->body_length_;
    if (self->source_ == Source::None) return CURL_SEEKFUNC_CANTSEEK;
    if (static_cast<std::uint64_t>(offset) > length) return CURL_SEEKFUNC_FAIL;
    self->body_position_ = static_cast<std::uint64_t>(offset);
    return CURL_SEEKFUNC_OK;
}

void Transfer::deliver_head() {
    head_delivered_ = true;
    char* url = nullptr;
    curl_easy_getinfo(easy_, CURLINFO_EFFECTIVE_URL, &url);
    if (status_ == 0) {
        long code = 0;
        curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &code);
        status_ = static_cast<std::uint16_t>(code);
    }
    std::string reason = reason_;
    if (reason.empty()) {
        std::string_view standard = http_reason_phrase(status_);
        if (!standard.starts_with("<")) reason = standard;
    }
    ResponseBody body(shared_from_this(), std::move(*receiver_));
    receiver_.reset();
    deliver(Response(status_, std::move(reason), std::move(reply_headers_), url ? url : "", std::move(body)));
}

void Transfer::deliver(Result<Response> result) {
    std::move_only_function<HeadSignature> handler;
    boost::asio::any_io_executor executor;
    {
        std::lock_guard lock(head_mutex_);
        handler = std::exchange(head_handler_, nullptr);
        executor = head_executor_;
    }
    // Nobody waits any more (cancelled): the reply is dropped, and with it
    // the transfer.
    if (!handler) return;
    kit::detail::post_completion_to(executor, std::move(handler), boost::system::error_code(),
                               std::optional<Result<Response>>(std::move(result)));
}

CoreError Transfer::error_for(CURLcode code) const {
    if (read_error_) return *read_error_;
    if (stream_) {
        std::lock_guard lock(stream_->mutex);
        if (stream_->error) return *stream_->error;
    }
    return curl_error(code, error_buffer_);
}

void Transfer::on_done(CURLcode code) {
    std::optional<CoreError> error;
    if (code != CURLE_OK) error = error_for(code);
    if (!error && !head_delivered_) deliver_head();
    release_curl();
    finish(std::move(error));
}

void Transfer::on_aborted(CoreError error) {
    release_curl();
    finish(std::move(error));
}

void Transfer::finish(std::optional<CoreError> error) {
    // A body that began and then failed fails as a body.
    if (!head_delivered_ && body_started_) deliver_head();
    if (!head_delivered_) {
        head_delivered_ = true;
        receiver_.reset();
        deliver(fail(error ? std::move(*error) : stopped_error("the request ended without a reply")));
    } else if (error) {
        gathered_.clear();
        std::lock_guard lock(body_mutex_);
        body_error_ = std::move(error);
    } else if (offer_gathered() == TrySend::Full) {
        // The consumer takes a piece, then the last one goes and the body ends.
        ended_with_piece_ = true;
        return;
    }
    // The body's reader sees its end once the last sender is gone.
    sender_.reset();
}

void Transfer::release_curl() {
    if (easy_ != nullptr) {
        curl_easy_cleanup(easy_);
        easy_ = nullptr;
    }
    if (mime_ != nullptr) {
        curl_mime_free(mime_);
        mime_ = nullptr;
    }
    if (header_list_ != nullptr) {
        curl_slist_free_all(header_list_);
        header_list_ = nullptr;
    }
    if (file_ >= 0) {
        ::close(file_);
        file_ = -1;
    }
}

}  // namespace cloudapi::http_client
