/*
 * Checks a pool that keeps returned buffers for reuse, counting them by capacity and not by
 * content. A buffer given back is kept if it reaches the pool's first number and the total stays
 * within the second; taking one reuses a kept buffer that is large enough or makes a new one.
 */
#include <gtest/gtest.h>

#include "kit/buffer_pool.hpp"

namespace cloudapi {

using cloudapi::kit::BufferPool;
using cloudapi::kit::PieceBuffer;

namespace {

PieceBuffer buffer_of(std::size_t capacity) {
    PieceBuffer out;
    out.reserve(capacity);
    // Leaves content in the buffer, so that the test can tell whether take() empties it.
    out = "bytes";
    return out;
}

TEST(BufferPool, KeepsLargeBuffersWithinItsLimitAndHandsThemOutEmpty) {
    BufferPool pool(1000, 5000);
    pool.give(buffer_of(999));
    EXPECT_EQ(pool.kept_bytes(), 0u);
    pool.give(buffer_of(2000));
    pool.give(buffer_of(3000));
    EXPECT_EQ(pool.kept_bytes(), 5000u);
    // No room left: freed.
    pool.give(buffer_of(1000));
    EXPECT_EQ(pool.kept_bytes(), 5000u);

    // A kept buffer large enough, whatever its place.
    const PieceBuffer big = pool.take(2500);
    EXPECT_TRUE(big.empty());
    EXPECT_EQ(big.capacity(), 3000u);
    EXPECT_EQ(pool.kept_bytes(), 2000u);
    // None large enough: a new one; the kept one stays.
    const PieceBuffer fresh = pool.take(4000);
    EXPECT_GE(fresh.capacity(), 4000u);
    EXPECT_EQ(pool.kept_bytes(), 2000u);
    EXPECT_EQ(pool.take(100).capacity(), 2000u);
    EXPECT_EQ(pool.kept_bytes(), 0u);
}

TEST(BufferPool, ReleasingFreesEveryKeptBufferAndKeepsServing) {
    BufferPool pool(1000, 5000);
    pool.give(buffer_of(2000));
    pool.give(buffer_of(3000));
    pool.release_all();
    EXPECT_EQ(pool.kept_bytes(), 0u);
    EXPECT_GE(pool.take(2500).capacity(), 2500u);
    pool.give(buffer_of(2000));
    EXPECT_EQ(pool.kept_bytes(), 2000u);
}

}  // namespace
}  // namespace cloudapi
