// The client of bench/grpc_calls.sh, built on libgrpc++: keeps
// <concurrency> calls of one method in flight over <channels> connections,
// warms up for a second, then counts the calls that end in the next
// <seconds> and prints one line:
//   calls_per_second=... p50_ms=... p99_ms=... messages_per_second=... failures=...
// Usage: load_client <host:port> unary|stream <seconds> <concurrency> <channels>
// Every call carries "authorization: Bearer $TAVRIN_BENCH_TOKEN" when that is set.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "replies.hpp"
#include "tavrin.grpc.pb.h"

namespace {

using Clock = std::chrono::steady_clock;
using Stub = tavrin::TavrinFileSrv::Stub;

// The environment is read once, on the first call, by a function-local static whose initialisation
// is thread-safe, so callbacks on several threads may call this. An unset variable adds no
// metadata.
void add_token(grpc::ClientContext& context) {
    static const char* token = std::getenv("TAVRIN_BENCH_TOKEN");
    if (token != nullptr) context.AddMetadata("authorization", std::string("Bearer ") + token);
}

// What every call reports into.
class Load {
public:
    // `slots` must equal the number of loops started, since each reports slot_ended() once: with
    // too few reports wait_for_slots() never returns.
    explicit Load(int slots) : active_(slots) {}

    // Atomic, so the callbacks can ask without taking the mutex.
    bool running() const { return !stopping_.load(); }
    void start_measuring() {
        std::lock_guard lock(mutex_);
        measuring_ = true;
        started_ = Clock::now();
    }
    void stop() {
        {
            // Counting closes before stopping_ is set, so the calls still draining afterwards
            // leave the figures alone.
            std::lock_guard lock(mutex_);
            measuring_ = false;
            ended_ = Clock::now();
        }
        stopping_ = true;
    }
    void record(Clock::time_point start, bool ok, int messages) {
        // Taken before the lock, so that time spent waiting for the mutex is not added to the
        // latency.
        auto now = Clock::now();
        std::lock_guard lock(mutex_);
        // A call begun during the warm-up is dropped even if it ends inside the window, and so is
        // one that ends after stop().
        if (!measuring_ || start < started_) return;
        // A failed call adds neither a latency nor messages, so both rates cover successful calls
        // only.
        if (!ok) {
            ++failures_;
            return;
        }
        latencies_ms_.push_back(std::chrono::duration<double, std::milli>(now - start).count());
        messages_ += static_cast<std::uint64_t>(messages);
    }
    void slot_ended() {
        std::lock_guard lock(mutex_);
        // Notifying under the mutex keeps the waiter from returning, and main from destroying the
        // Load, before notify_all() has finished.
        if (--active_ == 0) all_ended_.notify_all();
    }
    void wait_for_slots() {
        std::unique_lock lock(mutex_);
        // The predicate also covers slots that all ended before the wait began.
        all_ended_.wait(lock, [this] { return active_ == 0; });
    }
    void print() {
        std::lock_guard lock(mutex_);
        // The rates divide by the window as it was measured, so a sleep that overran does not
        // inflate them.
        double seconds = std::chrono::duration<double>(ended_ - started_).count();
        std::sort(latencies_ms_.begin(), latencies_ms_.end());
        auto at = [this](double q) {
            if (latencies_ms_.empty()) return 0.0;
            // Nearest rank on the sorted list: with 50 samples p50 takes index 25, and p99 takes
            // 0.99 * 50 = 49.5, cut to index 49, the largest.
            return latencies_ms_[std::min(latencies_ms_.size() - 1,
                                          static_cast<std::size_t>(q * latencies_ms_.size()))];
        };
        std::printf("calls_per_second=%.1f p50_ms=%.3f p99_ms=%.3f messages_per_second=%.1f failures=%llu\n",
                    latencies_ms_.size() / seconds, at(0.50), at(0.99), messages_ / seconds,
                    static_cast<unsigned long long>(failures_));
    }

private:
    std::atomic<bool> stopping_{false};
    std::mutex mutex_;
    std::condition_variable all_ended_;
    int active_;
    bool measuring_ = false;
    Clock::time_point started_;
    Clock::time_point ended_;
    std::vector<double> latencies_ms_;
    std::uint64_t messages_ = 0;
    std::uint64_t failures_ = 0;
};

// One slot of unary calls: the next starts when the last one ends.
class UnaryLoop {
public:
    UnaryLoop(Stub& stub, Load& load) : stub_(stub), load_(load) {}

    // start() and done() alternate for the life of the slot, so one call at a time uses the
    // members.
    void start() {
        // A ClientContext serves a single call, so each round needs a new one; the one it replaces
        // belongs to a call that has ended.
        context_ = std::make_unique<grpc::ClientContext>();
        add_token(*context_);
        // The message is reused, and clearing it keeps the last call's ready flag from passing for
        // this one's.
        reply_.Clear();
        start_ = Clock::now();
        stub_.async()->GetSystemInfo(context_.get(), &request_, &reply_,
                                     [this](grpc::Status status) { done(status); });
    }

private:
    void done(const grpc::Status& status) {
        // An OK status is not enough: a reply without the ready flag counts as a failure.
        load_.record(start_, status.ok() && reply_.is_system_ready(), 1);
        if (load_.running())
            start();
        else
            load_.slot_ended();
    }

    Stub& stub_;
    Load& load_;
    std::unique_ptr<grpc::ClientContext> context_;
    google::protobuf::Empty request_;
    tavrin::SystemInfoResult reply_;
    Clock::time_point start_;
};

// One server-stream call read to its end; it starts its successor when done.
class StreamCall final : public grpc::ClientReadReactor<tavrin::SubFilesReply> {
public:
    // The object lives on the heap and owns itself, because the call outlasts this function;
    // OnDone() deletes it.
    static void start(Stub& stub, Load& load) { (new StreamCall(stub, load))->begin(); }

    void OnReadDone(bool ok) override {
        // A false `ok` means that no further message will come; the call's status then arrives in
        // OnDone().
        if (!ok) return;
        ++messages_;
        // The next read starts only after the last one is counted, so a single reply_ is enough.
        StartRead(&reply_);
    }
    void OnDone(const grpc::Status& status) override {
        // A stream of the wrong length fails even with an OK status, for example 9 messages where
        // kStreamMessages is 10.
        load_.record(start_, status.ok() && messages_ == grpc_bench::kStreamMessages, messages_);
        if (load_.running())
            start(stub_, load_);
        else
            load_.slot_ended();
        // Comes last, since the lines above still use stub_, load_ and the counters.
        delete this;
    }

private:
    StreamCall(Stub& stub, Load& load) : stub_(stub), load_(load) { request_.set_path("/bench"); }

    void begin() {
        start_ = Clock::now();
        add_token(context_);
        stub_.async()->GetSubFiles(&context_, &request_, this);
        // gRPC holds a read started before StartCall() until the call begins, so the first read is
        // already in place.
        StartRead(&reply_);
        StartCall();
    }

    Stub& stub_;
    Load& load_;
    grpc::ClientContext context_;
    tavrin::ListSubFileRequest request_;
    tavrin::SubFilesReply reply_;
    int messages_ = 0;
    Clock::time_point start_;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 6) {
        std::fprintf(stderr, "usage: %s <host:port> unary|stream <seconds> <concurrency> <channels>\n",
                     argv[0]);
        return 2;
    }
    std::string target = argv[1];
    std::string method = argv[2];
    double seconds = std::atof(argv[3]);
    // atoi gives 0 for text that is not a number, which becomes 1 here, as do negative values.
    int concurrency = std::max(1, std::atoi(argv[4]));
    int channel_count = std::max(1, std::atoi(argv[5]));
    if (method != "unary" && method != "stream") {
        std::fprintf(stderr, "load_client: unknown method kind %s\n", method.c_str());
        return 2;
    }

    std::vector<std::unique_ptr<Stub>> stubs;
    for (int i = 0; i < channel_count; ++i) {
        grpc::ChannelArguments args;
        // A distinct argument per channel gives each its own connection.
        args.SetInt("grpc_bench.channel", i);
        // Keeps the channel out of the process-wide subchannel pool, through which channels could
        // share connections.
        args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
        stubs.push_back(tavrin::TavrinFileSrv::NewStub(
            grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(), args)));
    }

    Load load(concurrency);
    // Callbacks capture each loop's address, so the loops sit behind pointers that stay valid
    // while the vector grows.
    std::vector<std::unique_ptr<UnaryLoop>> loops;
    for (int i = 0; i < concurrency; ++i) {
        // Slots go round the channels in turn: 8 slots on 3 channels make 3, 3 and 2.
        Stub& stub = *stubs[static_cast<std::size_t>(i % channel_count)];
        if (method == "unary") {
            loops.push_back(std::make_unique<UnaryLoop>(stub, load));
            loops.back()->start();
        } else {
            StreamCall::start(stub, load);
        }
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    load.start_measuring();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    load.stop();
    // The callbacks use load, loops and stubs, all local to main, so every slot must end before
    // they are destroyed.
    load.wait_for_slots();
    load.print();
    return 0;
}
