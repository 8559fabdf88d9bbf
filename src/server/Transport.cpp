/*
 * Carries messages over a byte stream, in both directions, as a size prefix and a body that may be
 * one LZ4 block. Reading starts in readMsg, which gets the prefix through readBytes, picks a plain
 * or compressed body reader by its first field, and passes what arrived through checkedMessage.
 * Writing starts in frameMsg, which fills an Outgoing; sendWithoutWaiting and sendMsg then advance
 * its sent count, so the second can resume where the first stopped. Reading and writing keep
 * separate buffers, which lets one thread read while another writes. A message is released once
 * its last byte has gone out, and until then it belongs to the sender.
 */
#include "server/Transport.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include <condition_variable>
#include <mutex>

#include <lz4.h>

#include <wx/log.h>

#include "core/Application.h"
#include "core/ErrorText.h"
#include "core/EventIds.h"
#include "core/GetPasswordPayload.h"
#include "core/ThreadEvents.h"
#include "core/Translation.h"
#include "core/ByteOrder.h"
#include "core/MessageBlocks.h"
#include "core/MessageTypes.h"
#include "core/ServerMessage.h"
#include "server/Connection.h"
#include "server/MessageSizeLimits.h"

// The records of the read path name readMsg, whichever of its parts writes
// them. As the framework's own macros do, nothing is formatted while logging
// is off for this thread or below the level.
#define LOG_FROM_READMSG(level, ...)                                                                     \
    do {                                                                                                 \
        if (wxLog::IsLevelEnabled(level, wxASCII_STR(wxLOG_COMPONENT)))                                  \
            wxLogger(level, __FILE__, __LINE__, "readMsg", wxLOG_COMPONENT)                              \
                .Log("%s", wxString::Format(__VA_ARGS__));                                               \
    } while (false)

namespace {
// Two u32 sizes. frameMsg fills the 8-byte prefix array of Outgoing at offsets 0 and 4, so these
// lengths must change together.
constexpr uint32_t prefixSize = 8;

// Enough for many small answers, or a prefix and the head of a large one
// whose rest then goes straight into its message.
constexpr uint32_t readAheadSize = 8192;

// USB transfer data is mostly packed already (media, file systems, network
// frames); trying to compress it costs more time than the bytes it might
// save, so the requests that carry it always go out as they are.
bool carriesUsbData(uint8_t type)
{
    return type == MSG_BULK_INT_TRANSFER || type == MSG_ISO_TRANSFER || type == MSG_ISO_TRANSFER_V2;
}

// The result is judged before err, since a zero result means the stream ended whatever errno
// holds. err chooses the wording, while number is only printed by the two default texts.
wxString receiveFailureText(uint16_t id, bool dataPhase, int result, int err, int number)
{
    if (result == 0)
        return wxString::Format("Connection %d remotely disconnected gracefully (rx)", id);
    switch (err) {
    case ECONNRESET:
        return wxString::Format("Connection %d remotely disconnected abruptly (rx)", id);
    case EINTR:
        return wxString::Format("Connection %d socket closed (rx)", id);
    case 0:
        return wxString::Format("Connection %d closed (rx)", id);
    default:
        if (dataPhase)
            return wxString::Format("Connection %d receiving msg data didnt complete due to error %d, %s", id, number,
                                    systemErrorText(err));
        return wxString::Format("Connection %d receiving msg size didnt complete due to error %d, %s", id, number,
                                systemErrorText(err));
    }
}

// Here dataPhase means that the whole prefix had already been taken by the stream when the write
// failed.
wxString sendFailureText(uint16_t id, bool dataPhase, int result, int err, int number)
{
    const char* suffix = dataPhase ? "(tx)" : "(tx size)";
    if (result == 0)
        return wxString::Format("Connection %d remotely disconnected gracefully %s", id, suffix);
    switch (err) {
    case ECONNRESET:
        return wxString::Format("Connection %d remotely disconnected abruptly %s", id, suffix);
    case EINTR:
        return wxString::Format("Connection %d socket closed %s", id, suffix);
    case 0:
        return wxString::Format("Connection %d closed %s", id, suffix);
    default:
        if (dataPhase)
            return wxString::Format("Connection %d sending msg didnt complete due to error %d, %s", id, number,
                                    systemErrorText(err));
        return wxString::Format("Connection %d sending msg size didnt complete due to error %d, %s", id, number,
                                systemErrorText(err));
    }
}
}

void Transport::discard(Transport* transport)
{
    if (transport == nullptr)
        return;
    // A transport that still needs connect is just deleted. Otherwise close must come before
    // freeSSL, which releases the TLS state and the descriptor that close still works on.
    if (!transport->needsConnect()) {
        transport->close();
        transport->freeSSL();
    }
    delete transport;
}

// The host text is cloned so that this object, which is used from several threads, shares no
// string buffer with the caller's. Without an application the compression limit keeps its default
// from the class.
Transport::Transport(Application* app, const wxString& hostText, int portNumber, bool ssl)
    : host(hostText.Clone()), port(portNumber), useSSL(ssl), application(app)
{
    if (application != nullptr)
        compressionLimit = uint32_t(application->readConfigLong("/Transport/CompressionLimit", 384));
}

// The buffers may have been dropped earlier by the close thread; releaseBuffers leaves null
// pointers behind, so running it again does nothing.
Transport::~Transport()
{
    releaseBuffers();
}

uint16_t Transport::connectionIdForLog() const
{
    return connection != nullptr ? connection->connectionId : 0;
}

bool Transport::stopRequested() const
{
    return connection != nullptr && connection->readerStop.load();
}

bool Transport::readerHasFinished() const
{
    return connection != nullptr && connection->readerFinished.load();
}

bool Transport::writerHasFinished() const
{
    return connection != nullptr && connection->writerFinished.load();
}

bool Transport::closeHasBegun() const
{
    return connection != nullptr && connection->closeHasBegun();
}

void Transport::markConnectionError()
{
    if (connection != nullptr)
        connection->error.store(true);
}

// TLS reads never go through the read-ahead buffer; only raw streams that answer with whatever has
// arrived do.
int Transport::readStream(uint8_t* buffer, int length)
{
    if (useSSL)
        return recvSSL(buffer, length);
    return readsAhead() ? readAhead(buffer, length) : recv(buffer, length);
}

// Refills the buffer only once it is empty, then hands out pieces of it. If 100 bytes arrive while
// 8 are wanted for a prefix, the call returns 8 and leaves readStart at 8 and readEnd at 100, so
// the next 92 bytes cost no system call.
int Transport::readAhead(uint8_t* buffer, int length)
{
    // Reading past the buffer is allowed only while it is empty; otherwise later bytes of the
    // stream would overtake the ones still held in it.
    if (readStart == readEnd) {
        // A large read goes straight to its place.
        if (uint32_t(length) >= readAheadSize)
            return recv(buffer, length);
        if (readBuffer == nullptr) {
            readBuffer = static_cast<uint8_t*>(std::malloc(readAheadSize));
            // Without memory for the buffer the read still works, only unbuffered, and the next
            // call tries the allocation again.
            if (readBuffer == nullptr)
                return recv(buffer, length);
        }
        int result = recvAvailable(readBuffer, int(readAheadSize));
        // readStart and readEnd are left equal, so after a failure or an end of stream the buffer
        // still counts as empty.
        if (result <= 0)
            return result;
        readStart = 0;
        readEnd = uint32_t(result);
    }
    // May give less than was asked: with 20 bytes left and 50 wanted it returns 20, and the loop
    // in readBytes comes back for the other 30.
    uint32_t n = std::min(uint32_t(length), readEnd - readStart);
    std::memcpy(buffer, readBuffer + readStart, n);
    readStart += n;
    return int(n);
}

int Transport::errorNumberFor(int savedErrno)
{
    return useSSL ? getLastSSLError() : savedErrno;
}

int Transport::readBytes(uint8_t* buffer, uint32_t count)
{
    // Nothing to read counts as the end of the stream: a read of zero bytes
    // would wait for the next data instead of returning.
    if (count == 0)
        return 0;
    // Counts what has arrived over all turns; it stays below count while the loop runs, so wanted
    // is never zero.
    uint32_t total = 0;
    while (!stopRequested()) {
        uint32_t wanted = count - total;
        // A read that fails without setting errno must not look like an old EAGAIN, which would
        // make the loop try again.
        errno = 0;
        // The stream calls take an int, so a larger request is cut to INT_MAX and the loop fetches
        // the remainder.
        int result = readStream(buffer + total, wanted > INT_MAX ? INT_MAX : int(wanted));
        if (result < 0) {
            // Nothing was read and nothing is lost: going round again also looks at the stop flag,
            // which is how a reader on an idle stream notices it.
            if (errno == EAGAIN)
                continue;
            return result;
        }
        if (result == 0)
            return 0;
        total += uint32_t(result);
        // The value is the size of the last piece, not the total: 8 bytes arriving as 5 and 3
        // return 3. Callers may rely on its sign only.
        if (total >= count)
            return result;
    }
    // Told to stop: whatever part arrived is not a whole read.
    return 0;
}

uint8_t* Transport::readMsg()
{
    uint8_t prefix[prefixSize];
    int result = readBytes(prefix, prefixSize);
    // Saved at once, because the flag checks and the logging below may change errno.
    int err = errno;
    if (result <= 0) {
        // Once the writer has finished or the close has begun, the end of the stream is expected
        // or a consequence, so it is not logged.
        if (!writerHasFinished() && !closeHasBegun())
            wxLogMessage("%s", receiveFailureText(connectionIdForLog(), false, result, err, errorNumberFor(err)));
        return nullptr;
    }
    uint32_t compressedSize = getU32(prefix);
    uint32_t uncompressedSize = getU32(prefix + 4);
    // Both sizes are checked before anything is allocated or cast to int for LZ4. After a refusal
    // the position of the next prefix is unknown, so reading cannot go on.
    if (compressedSize > ServerMessage::maxMessageSize || uncompressedSize > ServerMessage::maxMessageSize) {
        wxLogError("Data stream corruption, compressedSize=%u, uncompressedSize=%u", compressedSize, uncompressedSize);
        return nullptr;
    }
    // A compressedSize of zero marks a body sent as it is: an uncompressed message of 100 bytes
    // arrives with the prefix 0, 100.
    return compressedSize != 0 ? readCompressedBody(compressedSize, uncompressedSize)
                               : readPlainBody(uncompressedSize);
}

// A count of zero fails as well, because readBytes answers 0 for it; a prefix of two zeros
// therefore ends in a null message.
bool Transport::readBody(uint8_t* buffer, uint32_t count)
{
    int result = readBytes(buffer, count);
    int err = errno;
    if (result > 0)
        return true;
    if (!writerHasFinished() && !closeHasBegun())
        LOG_FROM_READMSG(wxLOG_Message, "%s",
                         receiveFailureText(connectionIdForLog(), true, result, err, errorNumberFor(err)));
    return false;
}

// Needs only the header, so it can run before the message's own block exists. A claim equal to the
// limit is accepted.
bool Transport::withinTypeLimit(const uint8_t* header, uint32_t claimedSize)
{
    uint8_t type = ServerMessage::type(header);
    uint32_t limit = receiveLimitOfType(type);
    if (claimedSize <= limit)
        return true;
    // The body is left unread in the stream, so the next bytes are no prefix; the flag tells the
    // reader to give up the connection.
    sizeRefused = true;
    LOG_FROM_READMSG(wxLOG_Error,
                     "Connection %d: a server message of type %u claims %u bytes, more than the %u allowed for its "
                     "type; closing the connection",
                     connectionIdForLog(), unsigned(type), claimedSize, limit);
    return false;
}

uint8_t* Transport::readPlainBody(uint32_t size)
{
    if (size <= smallestReceiveLimit)
        return readSmallBody(size);
    // The header comes first, so the size is judged by the message's type
    // before a block of that size exists.
    uint8_t header[ServerMessage::headerSize];
    if (!readBody(header, sizeof header))
        return nullptr;
    if (!withinTypeLimit(header, size))
        return nullptr;
    auto* message = MessageBlocks::take(size);
    if (message == nullptr) {
        LOG_FROM_READMSG(wxLOG_Error, "Connection %d has no memory for a message of %u bytes", connectionIdForLog(),
                         size);
        return nullptr;
    }
    std::memcpy(message, header, sizeof header);
    // The header has already left the stream, so reading continues right behind its copy. The size
    // test keeps readBody from being asked for zero bytes, which it would report as a
    // disconnection.
    if (size > sizeof header && !readBody(message + sizeof header, size - uint32_t(sizeof header))) {
        ServerMessage::release(message);
        return nullptr;
    }
    return checkedMessage(message, size);
}

// Does without withinTypeLimit; a size too short for a header is found only afterwards, by
// checkedMessage.
uint8_t* Transport::readSmallBody(uint32_t size)
{
    // Within every type's limit: one read, as most USB traffic arrives.
    auto* message = MessageBlocks::take(size);
    if (message == nullptr) {
        LOG_FROM_READMSG(wxLOG_Error, "Connection %d has no memory for a message of %u bytes", connectionIdForLog(),
                         size);
        return nullptr;
    }
    if (!readBody(message, size)) {
        ServerMessage::release(message);
        return nullptr;
    }
    return checkedMessage(message, size);
}

uint8_t* Transport::readCompressedBody(uint32_t compressedSize, uint32_t uncompressedSize)
{
    // The compressed block is no larger than what the server really sent;
    // the message it stands for is allocated only once its header, decoded
    // on its own, shows a type that may be that large.
    auto* block = MessageBlocks::take(compressedSize);
    if (block == nullptr) {
        LOG_FROM_READMSG(wxLOG_Error, "Connection %d has no memory for a message of %u bytes", connectionIdForLog(),
                         compressedSize);
        return nullptr;
    }
    if (!readBody(block, compressedSize)) {
        MessageBlocks::give(block);
        return nullptr;
    }
    const char* source = reinterpret_cast<const char*>(block);
    // Stays 0 for a small message, which skips the header look below and goes straight to the full
    // decoding.
    int decoded = 0;
    if (uncompressedSize > smallestReceiveLimit) {
        uint8_t header[ServerMessage::headerSize];
        // Decodes just the header into a stack buffer. Target size and capacity are both the
        // header's size, so LZ4 stops there however much the block holds.
        decoded = LZ4_decompress_safe_partial(source, reinterpret_cast<char*>(header), int(compressedSize),
                                              int(sizeof header), int(sizeof header));
        if (decoded >= int(sizeof header) && !withinTypeLimit(header, uncompressedSize)) {
            MessageBlocks::give(block);
            return nullptr;
        }
    }
    uint8_t* message = nullptr;
    // A negative count means the block is already known to be malformed, so no memory is taken for
    // its message.
    if (decoded >= 0) {
        message = MessageBlocks::take(uncompressedSize);
        if (message == nullptr) {
            MessageBlocks::give(block);
            LOG_FROM_READMSG(wxLOG_Error, "Connection %d has no memory for a message of %u bytes",
                             connectionIdForLog(), uncompressedSize);
            return nullptr;
        }
        // uncompressedSize is the capacity of the target: a block that would decode to more gives
        // a negative result instead of writing past the end.
        decoded = LZ4_decompress_safe(source, reinterpret_cast<char*>(message), int(compressedSize),
                                      int(uncompressedSize));
    }
    // The message no longer depends on the block, and returning it before the result is checked
    // covers success and failure alike.
    MessageBlocks::give(block);
    if (decoded < 0) {
        LOG_FROM_READMSG(wxLOG_Error, "Message decompression error (%d:%d:%d)", int(uncompressedSize),
                         int(compressedSize), decoded);
        ServerMessage::release(message);
        return nullptr;
    }
    // Passes the count LZ4 really produced, not the size claimed in the prefix, so the header is
    // compared with actual bytes.
    return checkedMessage(message, uint32_t(decoded));
}

uint8_t* Transport::checkedMessage(uint8_t* message, uint32_t received)
{
    // Handlers trust the header's payload length: it must describe exactly
    // the bytes that arrived.
    if (received < ServerMessage::headerSize) {
        LOG_FROM_READMSG(wxLOG_Error, "Connection %d dropped a message of %u bytes, shorter than a message header",
                         connectionIdForLog(), received);
        ServerMessage::release(message);
        return nullptr;
    }
    uint32_t payloadLength = ServerMessage::payloadLength(message);
    // The subtraction cannot wrap, because anything shorter than a header was turned away above.
    if (payloadLength != received - ServerMessage::headerSize) {
        LOG_FROM_READMSG(wxLOG_Error,
                         "Connection %d dropped a message whose payload length %u does not match the %u payload "
                         "bytes received",
                         connectionIdForLog(), payloadLength, uint32_t(received - ServerMessage::headerSize));
        ServerMessage::release(message);
        return nullptr;
    }
    return message;
}

// Writes the first piece only and may write part of it; callers add the result to sent and ask
// again. Pieces still to come turn the more-data hint on even when no further message is queued.
int Transport::sendParts(const iovec* parts, int count, bool more, bool)
{
    return send(static_cast<const uint8_t*>(parts[0].iov_base), int(parts[0].iov_len), more || count > 1);
}

// The framing lives only for this call, so after a failure nobody knows how much went out and the
// message cannot be resumed on the same stream.
bool Transport::sendMsg(uint8_t* message, bool morePending)
{
    Outgoing out;
    return frameMsg(message, out) && sendMsg(out, morePending);
}

bool Transport::frameMsg(uint8_t* message, Outgoing& out)
{
    // Added in 64 bits, since a payload length near the top of the u32 range would wrap to a small
    // total and pass the size check.
    uint64_t total = uint64_t(ServerMessage::payloadLength(message)) + ServerMessage::headerSize;
    if (total > ServerMessage::maxMessageSize) {
        markConnectionError();
        wxLogError("Msg too big (%llu bytes) to send!", static_cast<unsigned long long>(total));
        return false;
    }
    uint32_t size = uint32_t(total);

    const uint8_t* body = message;
    uint32_t compressedSize = 0;
    // Strictly above the limit: with 384, a message of 384 bytes goes out plain and one of 385 is
    // tried with LZ4.
    if (size > compressionLimit && !carriesUsbData(ServerMessage::type(message))) {
        // The buffer only grows. Its old contents are not needed, so it is freed and allocated
        // anew rather than resized; if that fails, its size becomes 0 and this message goes out
        // uncompressed.
        if (compressionBufferSize < size) {
            std::free(compressionBuffer);
            compressionBuffer = static_cast<uint8_t*>(std::malloc(size));
            compressionBufferSize = compressionBuffer != nullptr ? size : 0;
        }
        if (compressionBuffer != nullptr && compressionState == nullptr) {
            // Set up once: later messages only reset it, which is far cheaper.
            compressionState = LZ4_createStream();
        }
        if (compressionBuffer != nullptr && compressionState != nullptr) {
            // Each block stands alone: the reset drops every earlier message
            // from the history, so the peer decodes it without any.
            auto* state = static_cast<LZ4_stream_t*>(compressionState);
            LZ4_resetStream_fast(state);
            // The output may take at most size bytes. When the block would not fit, LZ4 returns 0
            // and the plain message is sent, so compression never makes a body longer.
            int packed = LZ4_compress_fast_continue(state, reinterpret_cast<const char*>(message),
                                                    reinterpret_cast<char*>(compressionBuffer), int(size), int(size),
                                                    1);
            if (packed > 0) {
                body = compressionBuffer;
                compressedSize = uint32_t(packed);
            }
        }
    }

    out.message = message;
    // A message of 1000 bytes packed into 300 gets the prefix 300, 1000 and a bodySize of 300, so
    // 308 bytes go out. Sent plain, its prefix is 0, 1000.
    putU32(out.prefix, compressedSize);
    putU32(out.prefix + 4, size);
    out.body = body;
    out.bodySize = compressedSize != 0 ? compressedSize : size;
    out.sent = 0;
    return true;
}

// Turns the single sent count into the pieces still to write. With a body of 300 bytes, sent 5
// gives 3 prefix bytes and the whole body, sent 108 gives the last 200 body bytes, and sent 308
// gives no piece, which ends the callers' loops.
int Transport::unsentParts(const Outgoing& out, iovec (&parts)[2])
{
    int count = 0;
    if (out.sent < prefixSize)
        parts[count++] = {const_cast<uint8_t*>(out.prefix) + out.sent, prefixSize - out.sent};
    const uint32_t bodySent = out.sent > prefixSize ? out.sent - prefixSize : 0;
    if (bodySent < out.bodySize)
        parts[count++] = {const_cast<uint8_t*>(out.body) + bodySent, out.bodySize - bodySent};
    return count;
}

bool Transport::sendWithoutWaiting(Outgoing& out)
{
    if (useSSL || !writesWithoutWaiting())
        return false;
    iovec parts[2];
    while (int count = unsentParts(out, parts)) {
        int result = sendParts(parts, count, false, false);
        // A full stream and a broken one are treated alike: sent keeps its value, and sendMsg
        // meets a lasting error again and reports it.
        if (result <= 0)
            return false;
        out.sent += uint32_t(result);
    }
    // Reached only when every byte has been taken. Clearing the pointer afterwards keeps out from
    // referring to a released message.
    ServerMessage::release(out.message);
    out.message = nullptr;
    return true;
}

bool Transport::sendMsg(Outgoing& out, bool morePending)
{
    // Prefix and body leave together: the prefix always with the
    // more-data hint, the body with it while messages are queued.
    iovec parts[2];
    while (int count = unsentParts(out, parts)) {
        errno = 0;
        // TLS gets one piece at a time, first the prefix and then the body, and sendSSL may take
        // only part of it. Raw streams are offered both pieces at once and asked to wait.
        int result = useSSL ? sendSSL(static_cast<const uint8_t*>(parts[0].iov_base), int(parts[0].iov_len))
                            : sendParts(parts, count, morePending, true);
        // Unlike readBytes, this does not retry on EAGAIN; a result of zero or less ends the
        // attempt and leaves the message with the caller.
        if (result <= 0) {
            int err = errno;
            // Silent once the reader has finished or the close has begun. A sent count of 8 or
            // more means the prefix was out, which selects the wording for the body.
            if (!readerHasFinished() && !closeHasBegun())
                wxLogMessage("%s", sendFailureText(connectionIdForLog(), out.sent >= prefixSize, result, err,
                                                   errorNumberFor(err)));
            return false;
        }
        out.sent += uint32_t(result);
    }
    ServerMessage::release(out.message);
    out.message = nullptr;
    return true;
}

wxString Transport::getPeerAddressString()
{
    sockaddr_storage address;
    std::memset(&address, 0, sizeof address);
    socklen_t length = 128;
    if (getPeerAddress(reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return wxString();
    // Long enough for the longest IPv6 text, which needs 46 bytes with its terminator.
    char text[64] = {};
    // inet_ntop wants the bare address inside the socket address, whose place depends on the
    // family. For another family this stays null and the result is an empty text.
    const void* raw = nullptr;
    if (address.ss_family == AF_INET)
        raw = &reinterpret_cast<const sockaddr_in*>(&address)->sin_addr;
    else if (address.ss_family == AF_INET6)
        raw = &reinterpret_cast<const sockaddr_in6*>(&address)->sin6_addr;
    if (raw == nullptr || inet_ntop(address.ss_family, raw, text, sizeof text) == nullptr)
        return wxString();
    return wxString(text);
}

// Clears each field as it frees it, so a second call is harmless. Bytes read ahead but not yet
// used are dropped, so the reader must have ended.
void Transport::releaseBuffers()
{
    std::free(compressionBuffer);
    compressionBuffer = nullptr;
    compressionBufferSize = 0;
    LZ4_freeStream(static_cast<LZ4_stream_t*>(compressionState));
    compressionState = nullptr;
    std::free(readBuffer);
    readBuffer = nullptr;
    readStart = readEnd = 0;
}

wxString Transport::requestSSLPassword()
{
    // These locals are shared with the answering thread by pointer, so this function must not
    // return before the answer is in. That is why the wait below has no time limit.
    std::mutex mutex;
    std::condition_variable cond;
    bool done = false;
    wxString answer;
    GetPasswordPayload request;
    request.prompt = translate("GET_SSL_PASSWORD");
    request.mutex = &mutex;
    request.cond = &cond;
    request.done = &done;
    request.answer = &answer;
    wxEvtHandler* target = connection != nullptr ? connection->bus : eventBus();
    // With nobody to ask, an empty answer is returned at once; waiting would never end.
    if (target == nullptr)
        return wxString();
    postPayloadEvent(ID_GET_PASSWORD, request, target);
    std::unique_lock<std::mutex> lock(mutex);
    // The event is posted before the lock is taken, so the answer may already be there. Testing
    // done covers that case and spurious wakeups, provided the answering side sets it under the
    // same mutex.
    cond.wait(lock, [&done] { return done; });
    return answer;
}
