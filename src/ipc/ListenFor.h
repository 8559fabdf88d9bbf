#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include <wx/object.h>
#include <wx/string.h>

// A command's wait for its real outcome (a device in use, a device released,
// a server's reverse-client list). Created on the main thread, owned by the
// request that waits for it.
class ListenFor : public wxObject {
public:
    static constexpr int waitForUse = 0;
    static constexpr int waitForRelease = 1;

    uint32_t address = 0;
    int connectionId = 0;
    wxString serverSerial;
    wxString listText;
    wxString failureText;
    bool done = false;
    std::unique_ptr<std::mutex> mutex{new std::mutex};
    std::unique_ptr<std::condition_variable> cond{new std::condition_variable};
    int waitKind = waitForUse;
    bool listReverse = false;
    // A use waiter's ticket, carried by its use request so that the request
    // can be given up once the command has failed; 0 for the others.
    uint32_t useTicket = 0;
    // A use is done when the server shows the device in use by this client
    // and the driver has it on a virtual port, in whichever order the two
    // come. Main thread, under the server's waiter lock.
    bool inUseSeen = false;
    bool attachedSeen = false;

    bool matches(uint32_t deviceAddress, uint16_t connection) const
    {
        return address == deviceAddress && uint16_t(connectionId) == connection;
    }
    // Marks the outcome known (once) and wakes the request; a failure text
    // is kept only by the call that finishes it.
    void finish(const wxString& failure = wxString());
};
