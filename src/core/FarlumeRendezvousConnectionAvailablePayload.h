#pragma once

#include <sys/socket.h>

#include <cstdint>

#include <wx/object.h>
#include <wx/string.h>

// A rendezvous session that reached a server: its UDP socket (handed over to
// the handler), the two peer addresses, the peer's id and the session keys.
class FarlumeRendezvousConnectionAvailablePayload : public wxObject {
public:
    int32_t socket = -1;
    sockaddr_storage address1 = {};
    sockaddr_storage address2 = {};
    uint8_t peerId[16] = {};
    uint8_t key1[32] = {};
    uint8_t key2[32] = {};
    wxString text;
    bool flag = false;
};
