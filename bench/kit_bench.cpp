// The runtime kit beside the standard library doing the same job: the sharded
// map against one unordered_map behind a shared_mutex, and the 4-byte spin
// lock against std::shared_mutex, both read-mostly under several threads.
#include <benchmark/benchmark.h>

#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "kit/rw_spinlock.hpp"
#include "kit/sharded_map.hpp"

namespace {

constexpr int kKeys = 1 << 16;

std::string key_of(int i) { return "/cloud/folder/" + std::to_string(i); }

// Offers the same two calls that map_mixed() makes on the sharded map, so one template drives
// both.
struct SingleLockMap {
    std::optional<int> get(const std::string& key) const {
        std::shared_lock lock(mutex);
        auto it = table.find(key);
        // The value is copied out while the lock is held, so the caller keeps nothing that points
        // into the table.
        return it == table.end() ? std::nullopt : std::optional<int>(it->second);
    }
    void insert_or_assign(const std::string& key, int value) {
        std::unique_lock lock(mutex);
        table.insert_or_assign(key, value);
    }
    // Mutable because get() is const yet has to lock.
    mutable std::shared_mutex mutex;
    std::unordered_map<std::string, int> table;
};

template <class Map>
Map& filled_map() {
    // One map per Map type, shared by all benchmark threads and kept between runs; call_once makes
    // the other threads wait until it is full.
    static Map map;
    static std::once_flag once;
    std::call_once(once, [] {
        for (int i = 0; i < kKeys; ++i) {
            map.insert_or_assign(key_of(i), i);
        }
    });
    return map;
}

// Nine reads to one write, spread over the key space.
template <class Map>
void map_mixed(benchmark::State& state) {
    auto& map = filled_map<Map>();
    std::vector<std::string> keys;
    for (int i = 0; i < 1024; ++i) {
        // 7919 is odd and kKeys a power of two, so the 1024 keys of a thread are distinct. Thread
        // 1 at i = 1 gets (7919 + 104729) % 65536 = 47112.
        keys.push_back(key_of((i * 7919 + static_cast<int>(state.thread_index()) * 104729) % kKeys));
    }
    std::size_t n = 0;
    for (auto _ : state) {
        const auto& key = keys[n % keys.size()];
        // Writes fall on n = 0, 10, 20 and so on. Their keys are already in the map, so they
        // replace values and its size stays the same.
        if (n % 10 == 0) {
            map.insert_or_assign(key, static_cast<int>(n));
        } else {
            benchmark::DoNotOptimize(map.get(key));
        }
        ++n;
    }
}

void BM_Map_Ours(benchmark::State& state) { map_mixed<cloudapi::kit::ShardedMap<std::string, int>>(state); }
void BM_Map_Peer(benchmark::State& state) { map_mixed<SingleLockMap>(state); }

template <class Lock>
void lock_read_mostly(benchmark::State& state) {
    // Static, so all threads contend for one lock, while each Lock type has its own.
    static Lock lock;
    static std::uint64_t value = 0;
    std::size_t n = 0;
    for (auto _ : state) {
        // The 20th, 40th, 60th pass writes: 19 reads to one write.
        if (++n % 20 == 0) {
            std::unique_lock guard(lock);
            ++value;
        } else {
            std::shared_lock guard(lock);
            benchmark::DoNotOptimize(value);
        }
    }
}

void BM_RwLock_Ours(benchmark::State& state) { lock_read_mostly<cloudapi::kit::RwSpinLock>(state); }
void BM_RwLock_Peer(benchmark::State& state) { lock_read_mostly<std::shared_mutex>(state); }

}  // namespace

// Runs with 1, 2, 4 and 8 threads. Wall time is used because a thread blocked on a lock spends no
// CPU time.
BENCHMARK(BM_Map_Ours)->ThreadRange(1, 8)->UseRealTime();
BENCHMARK(BM_Map_Peer)->ThreadRange(1, 8)->UseRealTime();
BENCHMARK(BM_RwLock_Ours)->ThreadRange(1, 8)->UseRealTime();
BENCHMARK(BM_RwLock_Peer)->ThreadRange(1, 8)->UseRealTime();

BENCHMARK_MAIN();
