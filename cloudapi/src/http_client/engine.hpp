// The threads that drive the transfers of the process: each has one curl
// multi handle, waited on with curl_multi_poll and woken with
// curl_multi_wakeup whenever another thread hands it work. Every call into
// curl that touches a started transfer, or a client's caches kept for that
// engine, runs on the engine's own thread, so no curl object is ever used
// by two threads.
//
// There is one engine per two cores (four at most): a transfer moves every
// byte of its body through its engine's thread (curl's read and the copy
// out of curl's buffer), and one thread cannot keep up with several fast
// transfers. A request goes to the engine with the fewest transfers,
// the first one on a tie, so that requests one after the other find the
// connection the previous one left.
//
// curl's global set-up (OpenSSL's included, a few milliseconds) is the
// first engine's first work: starting it costs its caller only a thread
// start. Start-up starts every engine, so that the first request finds
// them all set up and no thread starts beside it; an engine started by a
// request instead starts the others itself once it has taken its first
// requests, so that no request waits for an engine's thread to start.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include <curl/curl.h>

#include "kit/async_event.hpp"
#include "kit/task.hpp"

namespace cloudapi::http_client {

using kit::AsyncEvent;
using kit::Task;

class Transfer;

class Engine {
public:
    using Job = std::move_only_function<void()>;

    // The first engine, started on first use. Engines are never destroyed;
    // they stop (aborting what is still running) when the process exits.
    static Engine& instance();
    // How many engines the process has, and engine `index` of them (started
    // at start-up, else by the first engine once it is ready, or on first
    // use before that).
    static std::size_t count();
    static Engine& at(std::size_t index);
    // Engine `index` when it has started, else none.
    static Engine* started(std::size_t index);
    // The engine with the fewest transfers, claimed for one more.
    static Engine& least_busy();
    // Start-up: starts every engine; returns at once.
    static void start_all();
    std::size_t index() const { return index_; }
    // Counts one more transfer for this engine until the transfer leaves it
    // (or unclaim(), for one that is never handed to it).
    Engine& claim();
    void unclaim() { busy_.fetch_sub(1, std::memory_order_relaxed); }

    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // Runs `job` on the engine thread, in the order posted. Once the engine
    // has stopped, jobs run at once on the caller's thread.
    void post(Job job);

    // Whether curl's global set-up is done; until then no curl handle may be
    // made. wait_ready() ends once it is (or once the engine has stopped).
    bool ready() const { return ready_flag_.load(std::memory_order_acquire); }
    Task<void> wait_ready();

    // ---- engine thread only ----
    // Adds a configured transfer to the multi handle.
    void add(const std::shared_ptr<Transfer>& transfer);
    // Takes a running transfer out of the multi handle; false when it is not
    // running (finished or never started).
    bool remove(Transfer& transfer);
    // The transfer began a piece of its body; it goes out when full, or at
    // the end of the round in which it has waited Transfer::kGatherWait.
    void note_gathered(std::shared_ptr<Transfer> transfer);
    // The transfer took its first body bytes of this round; it starts the
    // next round afresh.
    void note_receiving(std::shared_ptr<Transfer> transfer);
    // Whether a running transfer still waits for its reply's head (see
    // Transfer::kRoundShare).
    bool has_starting_transfer() const;

private:
    explicit Engine(std::size_t index);
    // curl's global set-up (first engine only) and the multi handle; false
    // when there is none.
    bool set_up();
    void run();
    void run_jobs(std::vector<Job>& jobs);
    void collect_finished();
    // Hands on the pieces that have waited long enough; the longest the
    // engine may then wait before the next one is due, in milliseconds.
    int flush_due_pieces();
    // Ends the transfers that stayed idle for their limit; the longest the
    // engine may then wait before the next one is due, in milliseconds.
    int end_idle_transfers();
    void stop();

    const std::size_t index_;
    std::atomic<int> busy_{0};
    CURLM* multi_ = nullptr;
    std::mutex mutex_;
    std::vector<Job> queue_;
    bool stopping_ = false;
    bool stopped_ = false;
    std::unordered_map<CURL*, std::shared_ptr<Transfer>> running_;
    std::vector<std::shared_ptr<Transfer>> gathered_;
    std::vector<std::shared_ptr<Transfer>> receiving_;
    std::atomic<bool> ready_flag_{false};
    AsyncEvent ready_;
    std::thread thread_;
};

}  // namespace cloudapi::http_client
