#include <gtest/gtest.h>

#include <malloc.h>

#include <cstring>
#include <thread>
#include <vector>

#include "core/MessageBlocks.h"
#include "core/ServerMessage.h"

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool blocksAreKept = false;
#else
constexpr bool blocksAreKept = true;
#endif

// Every size gets a block that holds it, small, at a class edge, just past
// one, and far beyond what is kept.
TEST(MessageBlocks, EveryBlockHoldsWhatWasAskedFor)
{
    const size_t sizes[] = {0,     1,     33,    4095,  4096,  4097,    5120,   5121,
                            65536, 65582, 81920, 81921, 1 << 20, 4 << 20, (4 << 20) + 1, 6 << 20};
    for (size_t size : sizes) {
        uint8_t* block = MessageBlocks::take(size);
        ASSERT_NE(block, nullptr) << size;
        EXPECT_GE(malloc_usable_size(block), size) << size;
        std::memset(block, 0xa5, size);
        MessageBlocks::give(block);
    }
    MessageBlocks::give(nullptr);
}

// A large block freed on one thread serves the next take of its size on
// another, instead of going back to the allocator.
TEST(MessageBlocks, LargeBlocksAreReusedAcrossThreads)
{
    if (!blocksAreKept)
        GTEST_SKIP() << "address sanitizer builds keep no blocks";
    uint8_t* first = MessageBlocks::take(65536 + 46);
    std::thread([first] { MessageBlocks::give(first); }).join();
    const MessageBlocks::Counts before = MessageBlocks::counts();
    std::vector<uint8_t*> again;
    bool reused = false;
    // Other tests' blocks may sit in the same class; ours is among them.
    for (int i = 0; i < 64 && !reused; ++i) {
        again.push_back(MessageBlocks::take(65536 + 37));
        reused = again.back() == first;
    }
    EXPECT_TRUE(reused);
    EXPECT_EQ(MessageBlocks::counts().fresh, before.fresh);
    for (uint8_t* b : again)
        MessageBlocks::give(b);
}

// A reused block comes back from create() zero-filled; from createUnfilled()
// only its header is.
TEST(MessageBlocks, MessagesFromReusedBlocks)
{
    const uint32_t payload = 20000;
    uint8_t* dirty = MessageBlocks::take(ServerMessage::headerSize + payload);
    std::memset(dirty, 0xff, ServerMessage::headerSize + payload);
    MessageBlocks::give(dirty);

    uint8_t* m = ServerMessage::create(19, payload, 7);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(ServerMessage::type(m), 19);
    EXPECT_EQ(ServerMessage::address(m), 7u);
    EXPECT_EQ(ServerMessage::payloadLength(m), payload);
    std::vector<uint8_t> zeros(ServerMessage::headerSize + payload, 0);
    zeros[0] = 19;
    zeros[ServerMessage::addressOffset] = 7;
    std::memcpy(&zeros[ServerMessage::payloadLengthOffset], m + ServerMessage::payloadLengthOffset, 4);
    EXPECT_EQ(std::memcmp(m, zeros.data(), zeros.size()), 0);
    ServerMessage::release(m);

    uint8_t* u = ServerMessage::createUnfilled(18, payload, 9);
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(std::memcmp(u, zeros.data() , ServerMessage::typeOffset), 0);
    EXPECT_EQ(ServerMessage::type(u), 18);
    EXPECT_EQ(ServerMessage::tag(u), 0u);
    EXPECT_EQ(getU64(u + ServerMessage::context1Offset), 0u);
    EXPECT_EQ(getU64(u + ServerMessage::context2Offset), 0u);
    EXPECT_EQ(ServerMessage::address(u), 9u);
    EXPECT_EQ(ServerMessage::payloadLength(u), payload);
    ServerMessage::release(u);

    EXPECT_EQ(ServerMessage::createUnfilled(1, ServerMessage::maxMessageSize), nullptr);
}

} // namespace
