#pragma once

#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <memory>

#include <wx/object.h>
#include <wx/string.h>

// A socket on its way from a session thread to the main thread inside an
// event. The event (and its copies) may be dropped unhandled, say once the
// service has stopped listening for it; the socket then closes with the last
// copy instead of staying open for the life of the program.
class HandedOverSocket {
public:
    explicit HandedOverSocket(int fd) : fd(fd) {}
    ~HandedOverSocket();
    HandedOverSocket(const HandedOverSocket&) = delete;
    HandedOverSocket& operator=(const HandedOverSocket&) = delete;

    // The socket for the first caller; -1 for every later one.
    int take() { return fd.exchange(-1); }

private:
    std::atomic<int> fd;
};

// A rendezvous session that reached a server: its UDP socket (handed over to
// the handler), the two peer addresses, the peer's id and the session keys.
class FarlumeRendezvousConnectionAvailablePayload : public wxObject {
public:
    // Gives the payload (and each of its copies) the socket to hand over.
    void handOverSocket(int fd) { socket = std::make_shared<HandedOverSocket>(fd); }
    // The socket, to the one handler that takes it; -1 once taken (or when
    // none was handed over).
    int takeSocket() const { return socket ? socket->take() : -1; }

    std::shared_ptr<HandedOverSocket> socket;
    sockaddr_storage address1 = {};
    sockaddr_storage address2 = {};
    uint8_t peerId[16] = {};
    uint8_t key1[32] = {};
    uint8_t key2[32] = {};
    wxString text;
    bool flag = false;
};
