#pragma once

#include <sys/socket.h>
#include <sys/uio.h>

#include <cstdint>

#include <wx/object.h>
#include <wx/string.h>

class Application;
class Connection;

// One byte stream to one USB server, and the message framing on top of it.
//
// On the stream every message is an 8-byte size prefix (u32 compressedSize,
// u32 uncompressedSize, little-endian) followed by the message itself or by
// one LZ4 block that decompresses to it. Messages above compressionLimit are
// compressed; none may exceed ServerMessage::maxMessageSize.
//
// The framing runs on the owning connection's threads only: readMsg and
// readBytes on its reader; framing and writing on whichever thread holds the
// connection's right to write (its writer, or a sender that found the writer
// idle), one message at a time. Subclasses supply the raw (and TLS) byte
// operations.
class Transport : public wxObject {
public:
    Transport(Application* application, const wxString& host, int port, bool useSSL);
    ~Transport() override;

    Transport(const Transport&) = delete;
    Transport& operator=(const Transport&) = delete;

    // Lets go of a transport no connection took: one that already holds a
    // socket (a server that connected in) is closed first.
    static void discard(Transport* transport);

    virtual wxString getTypeName() = 0;
    // True when connect() must run before the stream can be used.
    virtual bool needsConnect() = 0;
    // Blocking; an empty text when connected, otherwise the reason.
    virtual wxString connect() = 0;
    // Makes every pending and later read or write return promptly. Called
    // once, by the connection's close thread, while its reader and writer
    // may be blocked in the stream.
    virtual void close() = 0;
    virtual wxString getPeerCertificateDetails() = 0;
    // Releases the TLS state and the descriptor; called after every thread
    // that used the stream has ended.
    virtual void freeSSL() = 0;
    virtual int getLastSSLError() = 0;
    // Raw read: the count, 0 when the peer closed, -1 with errno on error.
    virtual int recv(uint8_t* buffer, int length) = 0;
    // TLS read: the count, 0 once closing, a negative TLS code on error.
    virtual int recvSSL(uint8_t* buffer, int length) = 0;
    // Raw write with the more-data-follows hint; never raises SIGPIPE.
    virtual int send(const uint8_t* buffer, int length, bool more) = 0;
    virtual int sendSSL(const uint8_t* buffer, int length) = 0;
    // Raw gathered write of count pieces, in order: the count written, or
    // -1 with errno. Without wait it returns at once with what the stream
    // took (EAGAIN for nothing). This one writes the first piece with send
    // and always waits; see writesWithoutWaiting.
    virtual int sendParts(const iovec* parts, int count, bool more, bool wait);
    // True when sendParts can write without waiting.
    virtual bool writesWithoutWaiting() { return false; }
    // True when recvAvailable returns what has arrived instead of waiting
    // for the whole length; the framing then reads ahead into a buffer.
    virtual bool readsAhead() { return false; }
    virtual int recvAvailable(uint8_t* buffer, int length) { return recv(buffer, length); }
    // Fills a socket address of up to 128 bytes; 0 on success.
    virtual int getPeerAddress(sockaddr* address, socklen_t* length) = 0;

    // Reads exactly count bytes. Positive only when all of them arrived;
    // 0 when the peer closed or the reader was told to stop (even after a
    // partial read); negative on a read error (errno or the TLS code says why).
    int readBytes(uint8_t* buffer, uint32_t count);
    // One whole message, owned by the caller (ServerMessage::release), or
    // null after a failure that has been logged. A message that arrives is
    // never shorter than its header, its payload length is exact, and its
    // size is within the limit of its type (receiveLimitOfType).
    uint8_t* readMsg();
    // Writes one message. True: written and released. False: not (wholly)
    // written; the message still belongs to the caller.
    bool sendMsg(uint8_t* message, bool morePending);

    // Asks the user for a client key's password through the main thread and
    // waits for the answer (for the TLS set-up of any kind of transport).
    // Never call it on the main thread.
    wxString requestSSLPassword();

    // One message on its way out: the size prefix, the body (the message or
    // its LZ4 block, which lives in compressionBuffer until it is written)
    // and how many of their bytes the stream has taken.
    struct Outgoing {
        uint8_t* message = nullptr;
        uint8_t prefix[8] = {};
        const uint8_t* body = nullptr;
        uint32_t bodySize = 0;
        uint32_t sent = 0;
    };
    // Frames a message; false when it is too big to send (logged), and the
    // message stays the caller's. One framed message at a time: the next
    // may reuse the compression buffer.
    bool frameMsg(uint8_t* message, Outgoing& out);
    // Writes what the stream takes now without waiting. True: all written
    // and the message released. False: out holds the rest (maybe all) for
    // sendMsg below, which also reports any failure.
    bool sendWithoutWaiting(Outgoing& out);
    // Writes the rest of a framed message, waiting as needed; as sendMsg.
    bool sendMsg(Outgoing& out, bool morePending);

    // Numeric text of the peer's address, without port; empty when unknown.
    wxString getPeerAddressString();

    // Drops the compression and read-ahead buffers (the close thread, once
    // the reader and writer ended).
    void releaseBuffers();

    uint32_t compressionLimit = 384;
    uint8_t* compressionBuffer = nullptr;
    uint32_t compressionBufferSize = 0;
    // The compressor's working state (an LZ4 stream), made on first use.
    void* compressionState = nullptr;
    wxString host;
    int port = 0;
    bool useSSL = false;
    Connection* connection = nullptr;
    Application* application = nullptr;
    uint8_t transportId[16] = {};
    // Set by readMsg (reader thread) when a message was refused for its
    // size: the stream cannot be resynchronised, so the reader closes the
    // connection instead of waiting for the keep-alive to notice.
    bool sizeRefused = false;

private:
    // What the framing asks of the owning connection; a transport without
    // one (framing tests, benchmarks) reads as id 0 with every flag clear.
    uint16_t connectionIdForLog() const;
    bool stopRequested() const;
    bool readerHasFinished() const;
    bool writerHasFinished() const;
    // The connection's own close has begun: its ending of the stream is no
    // failure of the link, and is not reported as one.
    bool closeHasBegun() const;
    void markConnectionError();

    int readStream(uint8_t* buffer, int length);
    int readAhead(uint8_t* buffer, int length);
    static int unsentParts(const Outgoing& out, iovec (&parts)[2]);

    // What the reader has read ahead: bytes readStart..readEnd of readBuffer.
    uint8_t* readBuffer = nullptr;
    uint32_t readStart = 0;
    uint32_t readEnd = 0;
    // The parts of readMsg after the prefix; each returns the message or
    // null after logging why.
    bool readBody(uint8_t* buffer, uint32_t count);
    bool withinTypeLimit(const uint8_t* header, uint32_t claimedSize);
    uint8_t* readPlainBody(uint32_t size);
    uint8_t* readSmallBody(uint32_t size);
    uint8_t* readCompressedBody(uint32_t compressedSize, uint32_t uncompressedSize);
    uint8_t* checkedMessage(uint8_t* message, uint32_t received);
    // The error number the failure texts show: the TLS code on TLS, else errno.
    int errorNumberFor(int savedErrno);
};
