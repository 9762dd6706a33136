// Translating a request and its client's settings into curl options.
#include <algorithm>
#include <variant>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "http_client/client.hpp"
#include "http_client/curl_global.hpp"
#include "http_client/stream_source.hpp"
#include "http_client/transfer.hpp"
#include "http_client/url.hpp"
#include "kit/text_forms.hpp"

namespace cloudapi::http_client {

using kit::CoreError;
using kit::ErrorKind;
using kit::PieceBuffer;
using kit::Result;
using kit::VoidResult;
using kit::curl_error;
using kit::debug_quoted;
using kit::fail;
using kit::io_error_from_errno;
using kit::make_channel;

namespace {

// Collects the first failing curl_easy_setopt of a series.
class Options {
public:
    explicit Options(CURL* easy) : easy_(easy) {}

    // curl_easy_setopt is variadic and converts nothing, so T must be exactly the type the option
    // takes: 1L and not 1 for a long, curl_off_t for the _LARGE options.
    template <class T>
    void set(CURLoption option, T value) {
        if (code_ == CURLE_OK) code_ = curl_easy_setopt(easy_, option, value);
    }

    VoidResult result() const {
        if (code_ != CURLE_OK) return fail(curl_error(code_, {}));
        return {};
    }

private:
    CURL* easy_;
    CURLcode code_ = CURLE_OK;
};

CoreError out_of_memory() { return CoreError(ErrorKind::OutOfMemory, "cannot build the request"); }

}  // namespace

// Checks the URL and the method before it makes a handle, then sets the connection options, the
// headers and the body in that order, and stops at the first failure. The request is taken by
// value because its body is moved into the transfer, which outlives this call.
VoidResult Transfer::configure(Request request) {
    auto url = prepare_url(request.url, request.query);
    if (!url) return fail(std::move(url.error()));
    // HTTP gives methods and header names the same token syntax, so one check serves both. A blank
    // or line break in the method would otherwise change the request line.
    if (!is_valid_header_name(request.method)) {
        return fail(ErrorKind::InvalidInput, fmt::format("invalid request method {}", debug_quoted(request.method)));
    }
    set_up_curl_once();
    easy_ = curl_easy_init();
    if (easy_ == nullptr) return fail(out_of_memory());
    // At least 1, as the channel's capacity below is a division by it. Pieces larger than half of
    // kBufferedBytes still get a channel of two.
    piece_size_ = std::max<std::size_t>(request.body_piece_size, 1);
    auto [sender, receiver] =
        make_channel<PieceBuffer>(std::max<std::size_t>(2, kBufferedBytes / piece_size_));
    sender_.emplace(std::move(sender));
    receiver_.emplace(std::move(receiver));

    const ClientOptions& options = client_->options();
    Options set(easy_);
    // libcurl copies string options during the call, so the strings passed here and below need not
    // outlive it. Lists and callback data are kept as bare pointers instead.
    set.set(CURLOPT_URL, url->text.c_str());
    set.set(CURLOPT_PROTOCOLS_STR, "http,https");
    // A redirect is held to the same two schemes, so a reply cannot send the transfer on to
    // another protocol.
    set.set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    // Without this libcurl may use signals for its time-outs, which does not work in a process
    // with several threads.
    set.set(CURLOPT_NOSIGNAL, 1L);
    // The handle keeps this address, here and as the data of the callbacks, so the transfer must
    // not move while curl can still use the handle.
    set.set(CURLOPT_PRIVATE, static_cast<void*>(this));
    set.set(CURLOPT_ERRORBUFFER, error_buffer_);
    set.set(CURLOPT_HEADERFUNCTION, &Transfer::on_header);
    set.set(CURLOPT_HEADERDATA, static_cast<void*>(this));
    set.set(CURLOPT_WRITEFUNCTION, &Transfer::on_body);
    set.set(CURLOPT_WRITEDATA, static_cast<void*>(this));
    // Sizes outside curl's limits are pulled to the nearest one: 1000 bytes become
    // CURL_MAX_WRITE_SIZE, which is 16384.
    set.set(CURLOPT_BUFFERSIZE, static_cast<long>(std::clamp<std::size_t>(
                                     request.receive_buffer_size, CURL_MAX_WRITE_SIZE, CURL_MAX_READ_SIZE)));
    set.set(CURLOPT_MAXAGE_CONN, static_cast<long>(options.idle_connection_timeout.count()));
    // With a limit of 0 curl's default stays in force: no redirect is followed and the 3xx reply
    // itself is the result.
    if (options.max_redirects > 0) {
        // curl counts the second request of a Digest exchange as a redirect.
        bool digest = request.auth && request.auth->scheme == HttpAuth::Scheme::Digest;
        set.set(CURLOPT_FOLLOWLOCATION, 1L);
        // A limit of 5 is passed as 6 with Digest and as 5 without.
        set.set(CURLOPT_MAXREDIRS, static_cast<long>(options.max_redirects) + (digest ? 1L : 0L));
    }
    // The request's own time-out wins over the client's; when neither is set, curl gets 0, its
    // value for no limit.
    auto timeout = request.timeout ? request.timeout : options.timeout;
    set.set(CURLOPT_TIMEOUT_MS, timeout ? std::max<long>(static_cast<long>(timeout->count()), 0L) : 0L);
    // 0 would be curl's own default of 300 s.
    if (request.connect_timeout) {
        set.set(CURLOPT_CONNECTTIMEOUT_MS, std::max<long>(static_cast<long>(request.connect_timeout->count()), 1L));
    }
    // Kept in the transfer, not given to curl. Zero or a negative limit counts as 1 ms.
    if (request.idle_timeout) idle_limit_ = std::max(*request.idle_timeout, std::chrono::milliseconds(1));
    // Keeps a proxy's reply to CONNECT out of on_header, which would otherwise see its fields
    // before those of the server.
    set.set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);

    // curl reads the proxy environment itself only in part (not HTTP_PROXY in
    // upper case); the proxy is always set here so that it never does.
    const ProxyConfig& proxy = options.proxy;
    switch (proxy.mode) {
        case ProxyConfig::Mode::System:
            set.set(CURLOPT_PROXY, client_->proxy_for(url->https).c_str());
            if (!client_->no_proxy().empty()) set.set(CURLOPT_NOPROXY, client_->no_proxy().c_str());
            break;
        case ProxyConfig::Mode::Direct: set.set(CURLOPT_PROXY, ""); break;
        case ProxyConfig::Mode::Fixed:
            set.set(CURLOPT_PROXY, proxy.address.c_str());
            // A user name without a password, or the reverse, is left out altogether.
            if (proxy.username && proxy.password) {
                set.set(CURLOPT_PROXYUSERNAME, proxy.username->c_str());
                set.set(CURLOPT_PROXYPASSWORD, proxy.password->c_str());
                set.set(CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_BASIC));
            }
            break;
    }
    // curl does not copy this list: the client must keep it alive until the transfer is over.
    if (client_->resolve_list() != nullptr) set.set(CURLOPT_RESOLVE, client_->resolve_list());
    if (options.cookie_store) set.set(CURLOPT_COOKIEFILE, "");
    if (options.trusted_certificates_pem) {
        // CURL_BLOB_COPY makes curl take its own copy during the call, so the local blob may go
        // away. The cast only satisfies the struct's non-const field.
        curl_blob blob{const_cast<char*>(options.trusted_certificates_pem->data()),
                       options.trusted_certificates_pem->size(), CURL_BLOB_COPY};
        set.set(CURLOPT_CAINFO_BLOB, &blob);
    }
    if (request.auth) {
        // Every scheme other than Basic ends up as Digest, so a new one needs a case of its own
        // here.
        set.set(CURLOPT_HTTPAUTH, static_cast<long>(request.auth->scheme == HttpAuth::Scheme::Basic
                                                        ? CURLAUTH_BASIC
                                                        : CURLAUTH_DIGEST));
        set.set(CURLOPT_USERNAME, request.auth->username.c_str());
        set.set(CURLOPT_PASSWORD, request.auth->password.c_str());
    }
    if (auto ok = set.result(); !ok) return ok;

    bool multipart = std::holds_alternative<MultipartBody>(request.body);
    if (auto ok = set_headers(request, multipart); !ok) return ok;
    return set_method_and_body(request);
}

VoidResult Transfer::set_headers(const Request& request, bool multipart) {
    const ClientOptions& options = client_->options();
    HeaderMap merged;
    // A field of the request displaces the defaults of its name: defaults A: 1 and B: 2 with a
    // request's B: 3 send A: 1 and B: 3.
    for (const auto& [name, value] : options.default_headers.fields()) {
        if (!request.headers.contains(name)) merged.add(name, value);
    }
    for (const auto& [name, value] : request.headers.fields()) merged.add(name, value);

    for (const auto& [name, value] : merged.fields()) {
        if (!is_valid_header_name(name)) {
            return fail(ErrorKind::InvalidInput, fmt::format("invalid header name {}", debug_quoted(name)));
        }
        // The value may be a secret: only its name shows.
        if (!is_valid_header_value(value)) {
            return fail(ErrorKind::InvalidInput,
                        fmt::format("the value of header {} holds a control character", name));
        }
        // curl reads "Name:" with nothing after it as an order to remove the field; "Name;" is its
        // form for sending the field with an empty value.
        std::string line = value.empty() ? name + ";" : name + ": " + value;
        // On failure the append returns null and leaves the old list as it was. Going through a
        // second pointer keeps that list in header_list_, where it can still be freed.
        curl_slist* grown = curl_slist_append(header_list_, line.c_str());
        if (grown == nullptr) return fail(out_of_memory());
        header_list_ = grown;
    }
    // Fields curl would add by itself are removed unless given: the request
    // goes out as the caller built it (signed requests depend on it).
    std::vector<const char*> removals;
    if (!merged.contains("Accept")) removals.push_back("Accept:");
    // Left to itself curl may add "Expect: 100-continue" to a request with a larger body and hold
    // the body back for the server's answer.
    if (!merged.contains("Expect")) removals.push_back("Expect:");
    // For a form curl writes this field itself, as only it knows the boundary between the parts.
    if (!multipart && !merged.contains("Content-Type")) removals.push_back("Content-Type:");
    for (const char* removal : removals) {
        curl_slist* grown = curl_slist_append(header_list_, removal);
        if (grown == nullptr) return fail(out_of_memory());
        header_list_ = grown;
    }
    Options set(easy_);
    // curl keeps the pointer and not a copy, hence a member: the list has to last as long as the
    // transfer.
    set.set(CURLOPT_HTTPHEADER, header_list_);
    // This option also makes curl decode the reply. It is left out when the caller chose an
    // encoding, and for a Range, whose offsets would otherwise count bytes of the compressed form.
    if (options.gzip && !merged.contains("Accept-Encoding") && !merged.contains("Range")) {
        set.set(CURLOPT_ACCEPT_ENCODING, "gzip");
    }
    return set.result();
}

VoidResult Transfer::open_file(const FileBody& body) {
    int fd = ::open(body.path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(io_error_from_errno(errno, "opening " + body.path.string()));
    // Stored before the checks, so that an error return below leaves the descriptor with the
    // transfer.
    file_ = fd;
    struct stat status {};
    if (::fstat(fd, &status) != 0) return fail(io_error_from_errno(errno, "reading " + body.path.string()));
    if (!S_ISREG(status.st_mode)) {
        return fail(ErrorKind::InvalidInput, "the request body " + body.path.string() + " is not a regular file");
    }
    auto size = static_cast<std::uint64_t>(status.st_size);
    // Without a length the body runs to the end of the file: size 100 and offset 40 give 60. An
    // offset past the end gives 0 here and is refused by the next test.
    std::uint64_t length = body.length.value_or(size >= body.offset ? size - body.offset : 0);
    // Written as a subtraction because offset + length could overflow; the first half of the test
    // makes sure that size - offset does not go below zero.
    if (body.offset > size || length > size - body.offset) {
        return fail(ErrorKind::InvalidInput,
                    fmt::format("the request body range {}+{} lies beyond the end of {} ({} bytes)",
                                body.offset, length, body.path.string(), size));
    }
    file_offset_ = body.offset;
    body_length_ = length;
    return {};
}

Result<std::unique_ptr<Transfer::MimeFile>> Transfer::open_mime_file(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(io_error_from_errno(errno, "opening " + path.string()));
    auto file = std::make_unique<MimeFile>(this, fd);
    struct stat status {};
    if (::fstat(fd, &status) != 0) return fail(io_error_from_errno(errno, "reading " + path.string()));
    if (!S_ISREG(status.st_mode)) {
        return fail(ErrorKind::InvalidInput, path.string() + " is not a regular file");
    }
    file->size = static_cast<std::uint64_t>(status.st_size);
    return file;
}

// Builds the form part by part. Names, types and text are copied by curl, while a file is only
// opened here and read during the transfer.
VoidResult Transfer::set_multipart(MultipartBody& body) {
    mime_ = curl_mime_init(easy_);
    if (mime_ == nullptr) return fail(out_of_memory());
    for (MultipartPart& part : body.parts) {
        curl_mimepart* added = curl_mime_addpart(mime_);
        if (added == nullptr) return fail(out_of_memory());
        CURLcode code = curl_mime_name(added, part.name.c_str());
        if (const auto* text = std::get_if<std::string>(&part.content)) {
            // The explicit size lets the text hold zero bytes.
            if (code == CURLE_OK) code = curl_mime_data(added, text->data(), text->size());
        } else {
            const auto& path = std::get<std::filesystem::path>(part.content);
            auto file = open_mime_file(path);
            if (!file) return fail(std::move(file.error()));
            // Read through our callbacks (not curl_mime_filedata) so that
            // the part is charged as an upload; curl frees it with the form.
            MimeFile* owned = file->release();
            if (code == CURLE_OK) {
                code = curl_mime_data_cb(added, static_cast<curl_off_t>(owned->size), &Transfer::on_mime_read,
                                         &Transfer::on_mime_seek, &Transfer::free_mime_file, owned);
            } else {
                // curl was never given this file, so its free callback would not run for it.
                free_mime_file(owned);
            }
            // The name curl_mime_filedata would give.
            if (code == CURLE_OK && !part.filename) code = curl_mime_filename(added, path.filename().c_str());
        }
        // Applies to text parts too; for a file it takes the place of the name from the path.
        if (code == CURLE_OK && part.filename) code = curl_mime_filename(added, part.filename->c_str());
        if (code == CURLE_OK && part.content_type) code = curl_mime_type(added, part.content_type->c_str());
        if (code != CURLE_OK) return fail(curl_error(code, {}));
    }
    Options set(easy_);
    // Selects POST as well. curl does not take ownership of the form, so mime_ must last until the
    // transfer ends.
    set.set(CURLOPT_MIMEPOST, mime_);
    return set.result();
}

// Besides reading, curl needs to seek: it rewinds the body when it has to send it again, as after
// a redirect or a Digest challenge.
void Transfer::set_upload_callbacks() {
    Options set(easy_);
    set.set(CURLOPT_READFUNCTION, &Transfer::on_read);
    set.set(CURLOPT_READDATA, static_cast<void*>(this));
    set.set(CURLOPT_SEEKFUNCTION, &Transfer::on_seek);
    set.set(CURLOPT_SEEKDATA, static_cast<void*>(this));
}

// First moves the body into the transfer and learns its size, then picks the curl options that
// give this method with this body. A size left empty means a stream of unknown length.
VoidResult Transfer::set_method_and_body(Request& request) {
    const std::string& method = request.method;
    bool has_body = !std::holds_alternative<std::monostate>(request.body);
    bool multipart = false;
    std::optional<std::uint64_t> size;
    if (auto* bytes = std::get_if<std::string>(&request.body)) {
        source_ = Source::Memory;
        memory_ = std::move(*bytes);
        // Taken from memory_, since the request's string has just been moved from.
        size = memory_.size();
    } else if (auto* file = std::get_if<FileBody>(&request.body)) {
        if (auto ok = open_file(*file); !ok) return ok;
        source_ = Source::File;
        upload_limiter_ = client_->options().upload_limiter;
        size = body_length_;
    } else if (auto* stream = std::get_if<StreamBody>(&request.body)) {
        if (!stream->next) return fail(ErrorKind::InvalidInput, "the request body has no producer");
        source_ = Source::Stream;
        upload_limiter_ = client_->options().upload_limiter;
        stream_ = std::make_shared<StreamSource>();
        stream_->producer = std::make_shared<BodyProducer>(std::move(stream->next));
        stream_->size = stream->size;
        stream_->restart = std::move(stream->restart);
        size = stream->size;
    } else if (auto* parts = std::get_if<MultipartBody>(&request.body)) {
        upload_limiter_ = client_->options().upload_limiter;
        if (auto ok = set_multipart(*parts); !ok) return ok;
        multipart = true;
    }

    Options set(easy_);
    if (method == "HEAD") {
        if (has_body) return fail(ErrorKind::InvalidInput, "a HEAD request cannot carry a body");
        set.set(CURLOPT_NOBODY, 1L);
    } else if (method == "GET" && !has_body) {
        // A GET with a body does not come here but to the last branch, which sends it as an upload
        // under its own name.
        set.set(CURLOPT_HTTPGET, 1L);
    } else if (multipart) {
        // The form already made this a POST; other methods only replace the name.
        if (method != "POST") set.set(CURLOPT_CUSTOMREQUEST, method.c_str());
    } else if (method == "POST") {
        set.set(CURLOPT_POST, 1L);
        if (has_body) {
            set_upload_callbacks();
            // -1 tells curl that the length is not known beforehand.
            set.set(CURLOPT_POSTFIELDSIZE_LARGE, size ? static_cast<curl_off_t>(*size) : curl_off_t{-1});
        } else {
            // No read callback is set on this path, so the empty body is given as fields of length
            // 0.
            set.set(CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t{0});
            set.set(CURLOPT_POSTFIELDS, "");
        }
    } else {
        // An upload is a PUT to curl unless named otherwise, so the name is always set here.
        set.set(CURLOPT_CUSTOMREQUEST, method.c_str());
        // PUT and PATCH always say how long their body is, even when empty.
        if (has_body || method == "PUT" || method == "PATCH") {
            set.set(CURLOPT_UPLOAD, 1L);
            set_upload_callbacks();
            // A PUT without a body announces 0, a file range of 60 bytes 60, and a stream without
            // a size -1. A DELETE without a body skips the upload altogether.
            set.set(CURLOPT_INFILESIZE_LARGE,
                    !has_body ? curl_off_t{0} : size ? static_cast<curl_off_t>(*size) : curl_off_t{-1});
        }
    }
    return set.result();
}

}  // namespace cloudapi::http_client
