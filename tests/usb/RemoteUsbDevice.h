#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "support/FakeDrivers.h"
#include "usb/ClientDriver.h"

// The far end of the driver in tests: what a server and its USB device would
// answer, in process and without a network.

// A USB device as the test server shares it: the same descriptor set (the
// default layout of tests/peer/qbpeer.py) and the same answers. It takes the
// driver's request messages and gives answer messages to a sink (the driver
// queue). Thread-safe: the driver's per-device readers call it at once.
class RemoteUsbDevice {
public:
    // speed as a bind ack carries it: 0 low, 1 full, 2 high, 3 SuperSpeed.
    RemoteUsbDevice(uint32_t address, uint16_t idVendor, uint16_t idProduct, uint8_t speed,
                    const std::string& product = "Remote Test Device");
    ~RemoteUsbDevice();

    // The bind ack (type 39, result 1) that grants this device.
    uint8_t* buildBindAck() const;
    // The 65553-byte descriptor block of the bind ack, and the device's own
    // descriptors as it answers GET_DESCRIPTOR.
    std::vector<uint8_t> descriptorBlock() const;
    const std::vector<uint8_t>& deviceDescriptor() const { return device; }
    const std::vector<uint8_t>& configuration(size_t index) const { return configs.at(index); }

    // Answers one request message (taking it); the answers go to sink, now
    // or (held bulk IN) when data arrives.
    using Sink = std::function<void(uint8_t* answer)>;
    void handleRequest(uint8_t* request, const Sink& sink);

    // A bulk IN request finding no echoed data waits for it, as a real
    // device would NAK (true), or gets counter bytes at once (false).
    bool holdEmptyBulkIn = false;
    // Actual lengths of isochronous IN packets, cycled; empty = full packets.
    std::vector<uint32_t> isoInActual;

    uint32_t address;
    uint16_t idVendor;
    uint16_t idProduct;
    uint8_t speed;
    std::string productName;

    // Counts for checks.
    size_t requestsSeen() const;
    size_t unlinksSeen() const;
    size_t heldRequests() const;
    uint32_t currentConfiguration() const;

    // n counter bytes starting at start ((start + i) % 256).
    static std::vector<uint8_t> counterBytes(size_t n, size_t start = 0);

private:
    uint8_t* answerControl(const uint8_t* request);
    void answerBulk(uint8_t* request, const Sink& sink);
    uint8_t* answerIso(const uint8_t* request);

    std::vector<uint8_t> device;
    std::vector<std::vector<uint8_t>> configs;
    std::map<uint8_t, std::vector<std::string>> strings;

    mutable std::mutex mutex;
    std::map<uint8_t, std::deque<uint8_t>> echo;   // endpoint number -> OUT data not yet read back
    std::deque<uint8_t*> held;                      // bulk IN requests waiting for data
    uint32_t configurationValue = 1;
    size_t requests = 0;
    size_t unlinks = 0;
    size_t isoCount = 0;
};

// Builds an answer message to a request: tag, both context fields and the
// device address copied from it.
uint8_t* answerFor(const uint8_t* request, uint8_t type, const std::vector<uint8_t>& payload);

// The driver's view of the server connections, in process: each connection id
// leads to a function that takes the request messages the driver forwards.
class LoopbackDriverHost : public NoDriverHost {
public:
    using Handler = std::function<void(uint16_t connectionId, uint8_t* message)>;

    // Connects a connection id; the handler owns every message it gets.
    void connect(uint16_t connectionId, Handler handler, ServerVersion version = {3, 7, 0});
    void disconnect(uint16_t connectionId);

    bool sendToConnection(uint16_t connectionId, uint8_t* message, Retype retype) override;
    wxString connectionLookupText(uint16_t connectionId) override;
    bool lookupDeviceFacts(uint16_t connectionId, uint32_t address, DeviceFacts& out) override;

private:
    struct Link {
        Handler handler;
        ServerVersion version;
    };
    std::mutex mutex;
    std::map<uint16_t, Link> links;
};
