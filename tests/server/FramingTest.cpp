// The message framing: what goes on the wire for each message, what comes
// back out of it, and how every kind of broken stream ends.

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <lz4.h>

#include <gtest/gtest.h>

#include "support/LogCapture.h"
#include "ScriptedTransport.h"
#include "core/ByteOrder.h"
#include "core/MessageTypes.h"
#include "core/ServerMessage.h"
#include "server/TCPTransport.h"
#include "support/TestSupport.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The result is a whole message: the type in byte 0, the payload length at bytes 29 to 32, and the
// payload from byte 33. The total must be at least 33, or the length wraps and the write at byte
// 29 runs past the block.
Bytes makeMessage(uint32_t total, bool compressible, uint8_t type = 100)
{
    Bytes m(total);
    m[0] = type;
    putU32(&m[29], total - 33);
    if (compressible) {
        // The payload repeats a 12-byte text, so LZ4 finds matches as soon as there is a second
        // round of it. It starts mid-word, since 33 % 12 is 9.
        for (uint32_t i = 33; i < total; ++i)
            m[i] = uint8_t("quillbridge "[i % 12]);
    } else {
        // Noise everywhere but the type and length, so that not even the
        // header's zeros give the compressor a match.
        std::mt19937 random(total);
        // The generator is seeded with the size, so a given size gives the same noise on every run
        // and a failure can be repeated.
        for (uint32_t i = 1; i < total; ++i)
            if (i < 29 || i >= 33)
                m[i] = uint8_t(random());
    }
    return m;
}

// sendMsg takes a raw block, so the test's vector can't be handed over directly. After a
// successful send the block is no longer the test's to free; after a failed one the caller
// releases it.
uint8_t* heapCopy(const Bytes& m)
{
    auto* block = static_cast<uint8_t*>(std::malloc(m.size()));
    std::memcpy(block, m.data(), m.size());
    return block;
}

// A stream socket may hand over fewer bytes than asked, so this reads on until n have come. End of
// stream and errors both give false, with whatever arrived before left in out.
bool readAll(int fd, uint8_t* out, size_t n)
{
    size_t got = 0;
    while (got < n) {
        ssize_t r = ::read(fd, out + got, n - got);
        if (r <= 0)
            return false;
        got += size_t(r);
    }
    return true;
}

// The compressed size comes first and the uncompressed size second. A compressed size of 0 means
// that the body follows as it is.
Bytes prefix(uint32_t compressedSize, uint32_t uncompressedSize)
{
    Bytes p(8);
    putU32(&p[0], compressedSize);
    putU32(&p[4], uncompressedSize);
    return p;
}

// The first argument is taken by value, so the caller's bytes stay as they were.
Bytes concat(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Two ends of a stream socket pair: the transport under test on one, raw
// bytes on the other.
class SocketPair : public ::testing::Test {
protected:
    // -1 stands for no descriptor, which lets TearDown run even when socketpair failed.
    int raw = -1;
    std::unique_ptr<TCPTransport> transport;

    void SetUp() override
    {
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        raw = sv[1];
        // The fixture closes only raw; the other descriptor, sv[0], is left to the transport.
        transport = std::make_unique<TCPTransport>(sv[0], nullptr, "pair", 0, false);
    }
    void TearDown() override
    {
        transport.reset();
        if (raw >= 0)
            ::close(raw);
        // Some tests call TearDown and SetUp themselves between cases. If that SetUp fails, the
        // final TearDown must not close the old number again, as it may belong to another file by
        // then.
        raw = -1;
    }

    // What sendMsg put on the wire: the prefix and its body.
    struct Frame {
        uint32_t compressedSize = 0;
        uint32_t uncompressedSize = 0;
        Bytes body;
    };
    // The send runs on a thread of its own because a message larger than the socket's buffer
    // blocks the sender until this side reads. With the 50 MiB row, sending and reading on one
    // thread would hang.
    Frame sendAndCapture(const Bytes& message, bool& sent)
    {
        Frame frame;
        std::thread writer([&] { sent = transport->sendMsg(heapCopy(message), false); });
        uint8_t p[8];
        if (readAll(raw, p, 8)) {
            frame.compressedSize = getU32(p);
            frame.uncompressedSize = getU32(p + 4);
            // The body's length on the wire is the compressed size unless that is 0. A prefix of
            // (0, 33) is thus followed by 33 bytes.
            frame.body.resize(frame.compressedSize != 0 ? frame.compressedSize : frame.uncompressedSize);
            readAll(raw, frame.body.data(), frame.body.size());
        }
        // sent is written by the other thread, so it may be read only after the join.
        writer.join();
        return frame;
    }

    // What readMsg makes of the given bytes (the raw end stays open unless
    // closeAfter).
    Bytes receive(const Bytes& wire, bool& gotMessage, bool closeAfter = false)
    {
        // Writing needs its own thread for the same reason as in sendAndCapture: a large frame
        // fits in the buffer only while readMsg drains it.
        std::thread writer([&] {
            writeWhole(raw, wire.data(), wire.size());
            // Closing just the write direction gives the transport an end of stream, while raw
            // stays a valid descriptor for TearDown to close.
            if (closeAfter)
                shutdown(raw, SHUT_WR);
        });
        uint8_t* message = transport->readMsg();
        writer.join();
        gotMessage = message != nullptr;
        Bytes out;
        if (message != nullptr) {
            // The length is taken from the message's own header, and the bytes are copied out
            // before the block is released.
            out.assign(message, message + ServerMessage::totalSize(message));
            ServerMessage::release(message);
        }
        return out;
    }
};

// Each frame is checked twice: decoded here by LZ4 directly, so that an error shared by both
// directions of the transport can't hide, and then fed back through readMsg. All rows share one
// transport, so a frame with bytes missing or left over would also upset the row after it.
TEST_F(SocketPair, CompressionBoundariesAndSizeLimit)
{
    struct Case {
        const char* name;
        uint32_t total;
        bool compressible;
        bool expectCompressed;
        uint8_t type = 100;
    };
    // Both limits are inclusive: 384 bytes still go out plain and 385 are the first to be packed,
    // while a message of exactly maxMessageSize is still sent.
    const Case cases[] = {
        {"header only", 33, true, false},
        {"exactly the compression limit", 384, true, false},
        {"one byte above the limit", 385, true, true},
        {"above the limit but would not shrink", 385, false, false},
        {"4 KiB text", 4096, true, true},
        {"64 KiB noise", 65536, false, false},
        {"exactly the size limit", ServerMessage::maxMessageSize, true, true},
        // USB data goes out as it is, however well it would pack; control
        // transfers keep the rule of every other message.
        {"4 KiB bulk transfer", 4096, true, false, MSG_BULK_INT_TRANSFER},
        {"4 KiB isochronous transfer", 4096, true, false, MSG_ISO_TRANSFER},
        {"4 KiB isochronous transfer, second form", 4096, true, false, MSG_ISO_TRANSFER_V2},
        {"4 KiB control transfer", 4096, true, true, MSG_CTRL_TRANSFER},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes message = makeMessage(c.total, c.compressible, c.type);
        bool sent = false;
        Frame frame = sendAndCapture(message, sent);
        ASSERT_TRUE(sent);
        EXPECT_EQ(frame.uncompressedSize, c.total);
        EXPECT_EQ(frame.compressedSize != 0, c.expectCompressed);
        Bytes decoded = frame.body;
        if (frame.compressedSize != 0) {
            // Packing is worth it only when it saves bytes, which is why the 385 bytes of noise
            // are expected to go out plain.
            EXPECT_LT(frame.compressedSize, c.total);
            decoded.assign(c.total, 0);
            // The output buffer has exactly the promised size and LZ4 won't write past it. A
            // malformed block gives a negative result, which fails the comparison below.
            int n = LZ4_decompress_safe(reinterpret_cast<const char*>(frame.body.data()),
                                        reinterpret_cast<char*>(decoded.data()), int(frame.body.size()),
                                        int(decoded.size()));
            EXPECT_EQ(n, int(c.total));
        }
        EXPECT_TRUE(decoded == message) << "the wire does not carry the message";

        // And the same frame read back by the framing.
        Bytes wire = concat(prefix(frame.compressedSize, frame.uncompressedSize), frame.body);
        bool got = false;
        Bytes back = receive(wire, got);
        ASSERT_TRUE(got);
        EXPECT_TRUE(back == message);
    }
}

TEST_F(SocketPair, ConfiguredCompressionLimitIsHonoured)
{
    // Both sizes below lie above the default limit of 384, so the plain 1000-byte message shows
    // that the configured value is the one in use.
    transport->compressionLimit = 1000;
    bool sent = false;
    EXPECT_EQ(sendAndCapture(makeMessage(1000, true), sent).compressedSize, 0u);
    EXPECT_NE(sendAndCapture(makeMessage(1001, true), sent).compressedSize, 0u);
}

TEST_F(SocketPair, MessageOverTheLimitIsRefusedAndStaysWithTheCaller)
{
    LogCapture log;
    // Only the header is read before the refusal, so a header-only block that
    // claims the size is enough.
    auto* message = static_cast<uint8_t*>(std::calloc(1, 33));
    // The payload length becomes 52428768, which with the 33 header bytes makes 52428801, one more
    // than is allowed.
    putU32(message + 29, ServerMessage::maxMessageSize - 33 + 1);
    EXPECT_FALSE(transport->sendMsg(message, false));
    EXPECT_TRUE(log.contains("Msg too big (52428801 bytes) to send!")) << log.all();
    uint8_t probe;
    // Without MSG_DONTWAIT this would block when nothing was written, which is the expected
    // outcome. A result of 0 would mean that the stream had been closed.
    EXPECT_EQ(::recv(raw, &probe, 1, MSG_DONTWAIT), -1) << "something was written";
    ServerMessage::release(message); // still ours
}

TEST_F(SocketPair, BrokenStreamsYieldNoMessage)
{
    Bytes goodBody = makeMessage(64, true);
    Bytes badBlock = {0x10, 0x41, 0xff, 0xff}; // its only match points before the output
    Bytes shortBody(20, 0);
    // 37 bytes hold the header and 4 payload bytes, but the next line makes the header claim 5.
    Bytes mismatch = makeMessage(37, true);
    putU32(&mismatch[29], 5);
    // A valid block of a 41-byte message whose header claims 24 more bytes.
    Bytes lying = makeMessage(41, true);
    // The message really carries 8 payload bytes and now claims 32. Its prefix below says 65,
    // which is 33 + 32, so prefix and header agree and only the decoded length of 41 gives the lie
    // away.
    putU32(&lying[29], 8 + 24);
    Bytes lyingBlock(64);
    // 64 bytes are enough for any 41-byte input, whose worst case in LZ4 is 57. The return value
    // is the block's real length.
    lyingBlock.resize(size_t(LZ4_compress_default(reinterpret_cast<const char*>(lying.data()),
                                                  reinterpret_cast<char*>(lyingBlock.data()), 41, 64)));

    struct Case {
        const char* name;
        Bytes wire;
        bool closeAfter;
        const char* text;
    };
    // Only the last two rows end the stream. In the others the raw end stays open, so readMsg has
    // to give up by itself; the rows with nothing but a prefix would hang if it waited for a body
    // before checking the sizes.
    const Case cases[] = {
        {"uncompressed size over the limit", prefix(0, 52428801), false,
         "Data stream corruption, compressedSize=0, uncompressedSize=52428801"},
        {"compressed size over the limit", prefix(52428801, 64), false,
         "Data stream corruption, compressedSize=52428801, uncompressedSize=64"},
        {"a block that does not decode", concat(prefix(4, 64), badBlock), false, "Message decompression error (64:4:"},
        {"a prefix of two zeros", prefix(0, 0), false, "Connection 0 remotely disconnected gracefully (rx)"},
        {"shorter than a header", concat(prefix(0, 20), shortBody), false, "shorter than a message header"},
        {"payload length larger than the payload", concat(prefix(0, 37), mismatch), false,
         "payload length 5 does not match the 4 payload bytes received"},
        {"decoded block shorter than its header says", concat(prefix(uint32_t(lyingBlock.size()), 65), lyingBlock),
         false, "payload length 32 does not match the 8 payload bytes received"},
        {"stream ends inside the body", concat(prefix(0, 64), Bytes(goodBody.begin(), goodBody.begin() + 10)), true,
         "Connection 0 remotely disconnected gracefully (rx)"},
        {"stream ends inside the prefix", Bytes{0, 0, 0}, true, "Connection 0 remotely disconnected gracefully (rx)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown(); // a fresh stream for every case
        SetUp();
        // A new capture for each case keeps an earlier row's text from satisfying this one.
        LogCapture log;
        bool got = true;
        receive(c.wire, got, c.closeAfter);
        EXPECT_FALSE(got);
        EXPECT_TRUE(log.contains(c.text)) << log.all();
    }
}

TEST_F(SocketPair, EachTypeIsHeldToItsOwnSizeBeforeItsBodyIsRead)
{
    struct Case {
        uint8_t type;
        uint32_t size;
        bool compressed;
        bool accepted;
    };
    // Types 45 and 16 are tried on both sides of their limits: 65536 bytes pass and 65537 do not,
    // 4096 pass and 4097 do not. Type 19 may use the full 52428800 bytes, a size at which type 24
    // is refused. The compressed rows show that the limit applies to the uncompressed size.
    const Case cases[] = {
        {45, 64 * 1024, false, true},      {45, 64 * 1024 + 1, false, false}, {24, 52428800, true, false},
        {79, 64 * 1024 + 1, true, false},  {65, 64 * 1024, true, true},       {16, 4096, false, true},
        {16, 4097, false, false},          {1, 4097, true, false},            {39, 70000, false, true},
        {57, 1024 * 1024, true, true},     {19, 52428800, true, true},        {100, 1024 * 1024, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.type) + " of " + std::to_string(c.size) + (c.compressed ? " in LZ4" : ""));
        TearDown();
        SetUp();
        LogCapture log;
        Bytes message = makeMessage(c.size, true, c.type);
        Bytes wire;
        if (c.compressed) {
            // LZ4_compressBound gives the worst case, so the compression can't run out of room;
            // the block is then cut to the length really used.
            Bytes block(size_t(LZ4_compressBound(int(message.size()))));
            block.resize(size_t(LZ4_compress_default(reinterpret_cast<const char*>(message.data()),
                                                     reinterpret_cast<char*>(block.data()), int(message.size()),
                                                     int(block.size()))));
            wire = concat(prefix(uint32_t(block.size()), c.size), block);
        } else if (c.accepted) {
            wire = concat(prefix(0, c.size), message);
        } else {
            // Only the header: a refusal must not wait for the body.
            wire = concat(prefix(0, c.size), Bytes(message.begin(), message.begin() + 33));
        }
        bool got = false;
        // The stream is ended after a row that should be refused. A reader that wrongly waited for
        // the body would then meet the end of the stream and fail the checks below instead of
        // hanging.
        Bytes back = receive(wire, got, !c.accepted);
        EXPECT_EQ(got, c.accepted);
        // A null message alone could also come from a lost connection; this flag tells a refusal
        // for size apart from that.
        EXPECT_EQ(transport->sizeRefused, !c.accepted);
        if (c.accepted) {
            EXPECT_TRUE(back == message);
        } else {
            EXPECT_TRUE(log.contains("type " + std::to_string(c.type) + " claims " + std::to_string(c.size) +
                                     " bytes")) << log.all();
        }
    }
}

// The decoded length is held against the header, not the prefix: 100 bytes come out, and the
// header's 67 payload bytes plus 33 make 100. The prefix's 116 only has to be large enough.
TEST_F(SocketPair, BlockThatDecodesShortIsAcceptedWhenItsHeaderAgrees)
{
    // The prefix promises 16 bytes more than the block holds; the message
    // itself is whole.
    Bytes message = makeMessage(100, true);
    Bytes block(200);
    block.resize(size_t(LZ4_compress_default(reinterpret_cast<const char*>(message.data()),
                                             reinterpret_cast<char*>(block.data()), 100, 200)));
    bool got = false;
    Bytes back = receive(concat(prefix(uint32_t(block.size()), 116), block), got);
    ASSERT_TRUE(got);
    EXPECT_TRUE(back == message);
}

TEST_F(SocketPair, EveryCompressedMessageStandsAlone)
{
    // The same text twice: a compressor that kept history would send the
    // second one as a reference into the first.
    Bytes message = makeMessage(2000, true);
    bool sent = false;
    Frame first = sendAndCapture(message, sent);
    Frame second = sendAndCapture(message, sent);
    // Equal bytes show that the second frame does not lean on the first, so either can be decoded
    // alone.
    EXPECT_TRUE(first.body == second.body);
}

TEST(FramingFailureTexts, ReceiveAndSendTable)
{
    struct Case {
        bool sending;
        bool dataPhase;
        int result;
        int err;
        const char* text;
    };
    // A result of 0 is the peer closing, and -1 is judged by its errno, where EINTR and 0 count as
    // a local close. The sending texts for these cases tell the size from the data, while the
    // receiving ones do so only for other errors.
    const Case cases[] = {
        {false, false, 0, 0, "Connection 0 remotely disconnected gracefully (rx)"},
        {false, true, 0, 0, "Connection 0 remotely disconnected gracefully (rx)"},
        {false, false, -1, ECONNRESET, "Connection 0 remotely disconnected abruptly (rx)"},
        {false, true, -1, EINTR, "Connection 0 socket closed (rx)"},
        {false, false, -1, 0, "Connection 0 closed (rx)"},
        {false, false, -1, EBADF, "Connection 0 receiving msg size didnt complete due to error 9, Bad file descriptor"},
        {false, true, -1, EIO, "Connection 0 receiving msg data didnt complete due to error 5, Input/output error"},
        {true, false, 0, 0, "Connection 0 remotely disconnected gracefully (tx size)"},
        {true, true, 0, 0, "Connection 0 remotely disconnected gracefully (tx)"},
        {true, false, -1, ECONNRESET, "Connection 0 remotely disconnected abruptly (tx size)"},
        {true, true, -1, ECONNRESET, "Connection 0 remotely disconnected abruptly (tx)"},
        {true, false, -1, EINTR, "Connection 0 socket closed (tx size)"},
        {true, true, -1, 0, "Connection 0 closed (tx)"},
        {true, false, -1, EPIPE, "Connection 0 sending msg size didnt complete due to error 32, Broken pipe"},
        {true, true, -1, EPIPE, "Connection 0 sending msg didnt complete due to error 32, Broken pipe"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        LogCapture log;
        ScriptedTransport t;
        if (c.sending) {
            // Accepting the 8 prefix bytes first moves the scripted failure on to the body.
            if (c.dataPhase)
                t.writes.push_back({8});
            t.writes.push_back({c.result, c.err});
            // 40 bytes are below the compression limit, so the message goes out plain.
            Bytes m = makeMessage(40, true);
            uint8_t* block = heapCopy(m);
            EXPECT_FALSE(t.sendMsg(block, false));
            // The send failed, so the block still belongs to the test.
            ServerMessage::release(block);
        } else {
            // A good prefix announcing a plain 40-byte body lets readMsg get as far as the data
            // before the failure.
            if (c.dataPhase)
                t.reads.push_back({8, 0, prefix(0, 40)});
            t.reads.push_back({c.result, c.err});
            EXPECT_EQ(t.readMsg(), nullptr);
        }
        auto records = log.records();
        // One failure must leave exactly one record, so a second report of the same error fails
        // here too.
        ASSERT_EQ(records.size(), 1u) << log.all();
        EXPECT_EQ(records[0].text, c.text);
        EXPECT_EQ(records[0].function, c.sending ? "sendMsg" : "readMsg");
    }
}

TEST(FramingFailureTexts, TlsFailuresShowTheTlsCode)
{
    LogCapture log;
    ScriptedTransport t(true);
    t.sslError = -0x7880;
    // The number in the log is the TLS code, as -0x7880 is -30848 in decimal, while the words
    // after it come from the errno, EPROTO.
    t.reads.push_back({-0x7880, EPROTO});
    EXPECT_EQ(t.readMsg(), nullptr);
    EXPECT_TRUE(log.contains("receiving msg size didnt complete due to error -30848, Protocol error")) << log.all();
}

// EAGAIN comes once before the prefix and once before the body, and the 8 prefix bytes arrive as 3
// and 5. A reader that took EAGAIN for a failure, or a short read for a whole prefix, would return
// no message or a wrong one.
TEST(FramingReads, RetriesAfterEagainAndGathersPieces)
{
    Bytes message = makeMessage(50, true);
    Bytes wire = concat(prefix(0, 50), message);
    ScriptedTransport t;
    t.reads.push_back({-1, EAGAIN});
    t.reads.push_back({3, 0, Bytes(wire.begin(), wire.begin() + 3)});
    t.reads.push_back({5, 0, Bytes(wire.begin() + 3, wire.begin() + 8)});
    t.reads.push_back({-1, EAGAIN});
    t.reads.push_back({50, 0, message});
    uint8_t* got = t.readMsg();
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(Bytes(got, got + 50), message);
    // A message returned by readMsg belongs to the caller, who has to release it.
    ServerMessage::release(got);
}

} // namespace
