#include "http_client/engine.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>

#include <pthread.h>

#include "kit/core_error.hpp"
#include "http_client/curl_global.hpp"
#include "http_client/transfer.hpp"
#include "kit/usable_processors.hpp"

namespace cloudapi::http_client {

using kit::CoreError;
using kit::ErrorKind;
using kit::FacilityError;
using kit::Task;
using kit::usable_processor_count;

namespace {

// The longest the engine sleeps without being woken; curl shortens it to its
// own next time-out.
constexpr int kPollTimeoutMs = 1000;

// curl allocates a transfer's receive buffer on the engine's thread when the
// transfer starts. The first one would land on heap pages never touched, and
// the kernel's copy of the reply's first bytes into it would then fault a
// page at a time (downloads ask for 100 KiB: some 25 faults, a good part of
// a millisecond on some virtual machines). The engine grows and touches its
// heap by that much once at its start instead; the block freed stays with
// the heap for the buffer. Larger buffers are mapped apart by the allocator
// (from 128 KiB) and are not helped.
void touch_heap_for_receive_buffer() {
    constexpr std::size_t kBytes = 120 * 1024;
    auto* block = static_cast<volatile char*>(std::malloc(kBytes));
    if (block == nullptr) return;
    for (std::size_t at = 0; at < kBytes; at += 4096) block[at] = 0;
    std::free(const_cast<char*>(block));
}

std::size_t engine_count() {
    const std::size_t cores = usable_processor_count();
    return std::clamp<std::size_t>(cores / 2, 1, 4);
}

// Never destroyed: clients held in other process-wide objects hand their
// caches back to the engines when they go, whatever the order of exit.
std::vector<std::atomic<Engine*>>& engine_slots() {
    static auto* slots = new std::vector<std::atomic<Engine*>>(Engine::count());
    return *slots;
}

}  // namespace

Engine& Engine::instance() { return at(0); }

std::size_t Engine::count() {
    static const std::size_t value = engine_count();
    return value;
}

Engine* Engine::started(std::size_t index) { return engine_slots()[index].load(std::memory_order_acquire); }

Engine& Engine::at(std::size_t index) {
    static auto* starting = new std::mutex;
    if (Engine* engine = started(index)) return *engine;
    std::lock_guard lock(*starting);
    if (Engine* engine = started(index)) return *engine;
    auto& slots = engine_slots();
    if (std::none_of(slots.begin(), slots.end(), [](const auto& slot) { return slot.load() != nullptr; })) {
        std::atexit([] {
            for (auto& slot : engine_slots()) {
                if (Engine* engine = slot.load(std::memory_order_acquire)) engine->stop();
            }
        });
    }
    auto* created = new Engine(index);
    slots[index].store(created, std::memory_order_release);
    return *created;
}

void Engine::start_all() {
    for (std::size_t i = 0; i < count(); ++i) at(i);
}

Engine& Engine::claim() {
    busy_.fetch_add(1, std::memory_order_relaxed);
    return *this;
}

Engine& Engine::least_busy() {
    std::size_t chosen = 0;
    int fewest = at(0).busy_.load(std::memory_order_relaxed);
    for (std::size_t i = 1; i < count() && fewest > 0; ++i) {
        const int busy = at(i).busy_.load(std::memory_order_relaxed);
        if (busy < fewest) {
            chosen = i;
            fewest = busy;
        }
    }
    return at(chosen).claim();
}

Engine::Engine(std::size_t index) : index_(index) {
    thread_ = std::thread([this] { run(); });
    // Named for logs and profiles; it would otherwise take the name of the
    // thread that happened to start it.
    const std::string name = "http-engine-" + std::to_string(index);
    ::pthread_setname_np(thread_.native_handle(), name.c_str());
}

bool Engine::set_up() {
    // Only the first engine sets curl up; the others start once it is done.
    if (index_ == 0) {
        set_up_curl_once();
    } else {
        const Engine& first = instance();
        while (!first.ready()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    CURLM* multi = curl_multi_init();
    touch_heap_for_receive_buffer();
    bool stopped_early = false;
    {
        std::lock_guard lock(mutex_);
        multi_ = multi;
        // Nothing can be sent without a multi handle; run as a stopped
        // engine so that every request fails instead of the process.
        if (multi_ == nullptr) stopping_ = stopped_ = stopped_early = true;
    }
    ready_flag_.store(true, std::memory_order_release);
    ready_.set();
    return !stopped_early;
}

Task<void> Engine::wait_ready() {
    if (ready()) co_return;
    co_await ready_.wait();
}

void Engine::post(Job job) {
    {
        std::lock_guard lock(mutex_);
        if (!stopped_) {
            queue_.push_back(std::move(job));
            // Before the set-up is done the thread has not waited yet: it
            // takes the queue first.
            if (multi_ != nullptr) curl_multi_wakeup(multi_);
            return;
        }
    }
    job();
}

void Engine::add(const std::shared_ptr<Transfer>& transfer) {
    // Claimed until it leaves running_ (or fails to join).
    if (stopped_) {
        unclaim();
        transfer->on_aborted(CoreError(ErrorKind::HttpClientError,
                                       FacilityError{0, "the http client has stopped"}));
        return;
    }
    if (auto ok = transfer->attach(); !ok) {
        unclaim();
        transfer->on_aborted(std::move(ok.error()));
        return;
    }
    CURLMcode code = curl_multi_add_handle(multi_, transfer->easy());
    if (code != CURLM_OK) {
        unclaim();
        transfer->on_aborted(CoreError(ErrorKind::HttpClientError,
                                       FacilityError{static_cast<int>(code), curl_multi_strerror(code)}));
        return;
    }
    running_.emplace(transfer->easy(), transfer);
}

bool Engine::remove(Transfer& transfer) {
    if (stopped_) return false;
    auto it = running_.find(transfer.easy());
    if (it == running_.end()) return false;
    curl_multi_remove_handle(multi_, it->first);
    running_.erase(it);
    unclaim();
    return true;
}

void Engine::note_gathered(std::shared_ptr<Transfer> transfer) {
    transfer->flush_listed = true;
    gathered_.push_back(std::move(transfer));
}

int Engine::flush_due_pieces() {
    const auto now = std::chrono::steady_clock::now();
    auto wait = std::chrono::steady_clock::duration(std::chrono::milliseconds(kPollTimeoutMs));
    std::erase_if(gathered_, [&](const std::shared_ptr<Transfer>& transfer) {
        if (transfer->has_gathered()) {
            const auto waited = now - transfer->gathered_since();
            if (waited < Transfer::kGatherWait) {
                wait = std::min(wait, std::chrono::steady_clock::duration(Transfer::kGatherWait - waited));
                return false;
            }
            transfer->flush_gathered();
        }
        transfer->flush_listed = false;
        return true;
    });
    // poll(2) counts whole milliseconds: a piece due sooner waits one.
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(wait).count();
    return static_cast<int>(std::max<std::chrono::milliseconds::rep>(ms, 1));
}

int Engine::end_idle_transfers() {
    const auto now = std::chrono::steady_clock::now();
    auto wait = std::chrono::steady_clock::duration(std::chrono::milliseconds(kPollTimeoutMs));
    std::vector<std::shared_ptr<Transfer>> idle;
    for (const auto& [easy, transfer] : running_) {
        auto deadline = transfer->idle_deadline(now);
        if (!deadline) continue;
        if (*deadline <= now) {
            idle.push_back(transfer);
        } else {
            wait = std::min(wait, *deadline - now);
        }
    }
    for (const auto& transfer : idle) {
        if (remove(*transfer)) transfer->on_idle();
    }
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(wait).count();
    return static_cast<int>(std::max<std::chrono::milliseconds::rep>(ms, 1));
}

bool Engine::has_starting_transfer() const {
    for (const auto& [easy, transfer] : running_) {
        if (transfer->starting()) return true;
    }
    return false;
}

void Engine::note_receiving(std::shared_ptr<Transfer> transfer) { receiving_.push_back(std::move(transfer)); }

void Engine::run_jobs(std::vector<Job>& jobs) {
    for (auto& job : jobs) job();
    jobs.clear();
}

void Engine::collect_finished() {
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
        if (message->msg != CURLMSG_DONE) continue;
        CURL* easy = message->easy_handle;
        CURLcode code = message->data.result;
        auto it = running_.find(easy);
        if (it == running_.end()) continue;
        std::shared_ptr<Transfer> transfer = std::move(it->second);
        running_.erase(it);
        unclaim();
        curl_multi_remove_handle(multi_, easy);
        transfer->on_done(code);
    }
}

void Engine::run() {
    std::vector<Job> jobs;
    if (!set_up()) {
        {
            std::lock_guard lock(mutex_);
            jobs.swap(queue_);
        }
        run_jobs(jobs);
        return;
    }
    bool others_started = false;
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            jobs.swap(queue_);
            if (stopping_ && jobs.empty()) break;
        }
        run_jobs(jobs);
        int running = 0;
        curl_multi_perform(multi_, &running);
        collect_finished();
        // A transfer that resumes may take body bytes at once, which count
        // for the round to come. The list is dropped before the poll: a
        // finished transfer it holds would keep its request body (and what
        // that body's producer holds) alive until the poll wakes, up to
        // kPollTimeoutMs later.
        {
            std::vector<std::shared_ptr<Transfer>> received;
            received.swap(receiving_);
            for (auto& transfer : received) transfer->next_round();
        }
        // The first engine starts the others once its first requests are on
        // their way: started by the request that first needs one, a thread's
        // creation would delay that request and every read waiting behind
        // it on the same runtime worker.
        if (index_ == 0 && !others_started) {
            others_started = true;
            for (std::size_t i = 1; i < count(); ++i) at(i);
        }
        const int due = std::min(flush_due_pieces(), end_idle_transfers());
        curl_multi_poll(multi_, nullptr, 0, due, nullptr);
    }
    auto running = std::move(running_);
    running_.clear();
    for (auto& [easy, transfer] : running) {
        unclaim();
        curl_multi_remove_handle(multi_, easy);
        transfer->on_aborted(
            CoreError(ErrorKind::HttpClientError, FacilityError{0, "the http client has stopped"}));
    }
    // From now on jobs run where they are posted; run those that came late.
    {
        std::lock_guard lock(mutex_);
        stopped_ = true;
        jobs.swap(queue_);
    }
    run_jobs(jobs);
}

void Engine::stop() {
    {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
        stopping_ = true;
        if (multi_ != nullptr) curl_multi_wakeup(multi_);
    }
    if (thread_.get_id() == std::this_thread::get_id()) {
        thread_.detach();
        return;
    }
    if (thread_.joinable()) thread_.join();
}

}  // namespace cloudapi::http_client
