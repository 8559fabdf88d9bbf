#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <wx/event.h>
#include <wx/log.h>

#include "RemoteUsbDevice.h"
#include "VhciStandIn.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"
#include "usb/LinuxClientDriver.h"

// Messages the driver forwards to a connection, kept for the test to take.
class MessageTrap {
public:
    void put(uint8_t* message);
    // The next message (owned by the caller) or null after the time.
    uint8_t* take(std::chrono::milliseconds limit = std::chrono::seconds(5));
    size_t size();
    ~MessageTrap();

private:
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<uint8_t*> messages;
};

// Events the driver posts (stop-using requests, message boxes).
class PostedEvents : public wxEvtHandler {
public:
    PostedEvents();
    std::vector<int> ids;
    std::vector<uint32_t> stopUsingAddresses;
    std::vector<wxString> texts;
    std::vector<uint64_t> styles;

private:
    void onEvent(wxThreadEvent& event);
};

// The driver against the vhci_hcd stand-in, with servers in process.
class Bridge {
public:
    explicit Bridge(const std::string& release = "6.1.0-58-amd64",
                    VhciStandIn::Options options = VhciStandIn::Options());
    ~Bridge();

    // Starts the driver; false when it could not.
    bool start();

    // Routes a connection's requests to a remote device, which answers on
    // the driver queue, or to the trap.
    void serve(uint16_t connectionId, RemoteUsbDevice& device);
    void trapRequests(uint16_t connectionId);

    // Grants a device (its bind ack on the driver queue) and waits for the
    // port it lands on; -1 when it does not land. A failure returns at its
    // first sign (a refused attach write or a posted event): the rest of
    // what it brings may still be on its way.
    int grant(uint16_t connectionId, RemoteUsbDevice& device,
              std::chrono::milliseconds limit = std::chrono::seconds(5));
    // Queues an unbind ack for the device.
    void release(uint16_t connectionId, uint32_t address);
    // Queues an answer, as a server's answer arrives.
    void answer(uint16_t connectionId, uint8_t* message);

    // Pumps the bus until events.ids holds count events; false when they do
    // not come in the time.
    bool waitEvents(size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10));

    TempDir dir;
    VhciStandIn vhci;
    PostedEvents events;
    LoopbackDriverHost* host;
    std::unique_ptr<LinuxClientDriver> driver;
    MessageTrap trap;
};

// Hex text of bytes ("0d b8 0b 00 ..."), for byte-exact comparisons.
std::string hexOf(const uint8_t* data, size_t length);
std::string hexOf(const std::vector<uint8_t>& data);
// Bytes from hex text; blanks are ignored.
std::vector<uint8_t> bytesOf(const std::string& hex);
// A message from hex text (its payload length is set from the bytes).
uint8_t* messageOf(const std::string& hex);

// Bytes one after the other.
inline std::vector<uint8_t> operator+(std::vector<uint8_t> a, const std::vector<uint8_t>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
