#include "BridgeFixture.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <thread>

#include "core/EventIds.h"
#include "core/MessageBoxEvent.h"
#include "core/QualifiedAddressPayload.h"
#include "core/ServerMessage.h"
#include "core/ThreadEvents.h"

// ---- messages ------------------------------------------------------------------------

void MessageTrap::put(uint8_t* message)
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        messages.push_back(message);
    }
    changed.notify_all();
}

uint8_t* MessageTrap::take(std::chrono::milliseconds limit)
{
    std::unique_lock<std::mutex> lock(mutex);
    // The condition is checked before waiting, so a message put earlier is returned at once.
    if (!changed.wait_for(lock, limit, [&] { return !messages.empty(); }))
        return nullptr;
    uint8_t* m = messages.front();
    messages.pop_front();
    return m;
}

size_t MessageTrap::size()
{
    std::lock_guard<std::mutex> lock(mutex);
    return messages.size();
}

MessageTrap::~MessageTrap()
{
    // Messages nobody took still belong to the trap.
    for (uint8_t* m : messages)
        ServerMessage::release(m);
}

PostedEvents::PostedEvents()
{
    Bind(wxEVT_THREAD, &PostedEvents::onEvent, this, ID_PERFORM_STOP_USING_DEVICE);
    Bind(wxEVT_THREAD, &PostedEvents::onEvent, this, ID_SHOW_MESSAGE);
}

void PostedEvents::onEvent(wxThreadEvent& event)
{
    ids.push_back(event.GetId());
    // Each payload type is tried in turn. ids grows with each event but the other lists just with
    // their own payload, so equal indexes need not mean the same event.
    QualifiedAddressPayload address;
    MessageBoxEvent box;
    if (readPayload(event, address))
        stopUsingAddresses.push_back(address.address);
    if (readPayload(event, box)) {
        texts.push_back(box.text);
        styles.push_back(box.style);
    }
}

// ---- the bridge ------------------------------------------------------------------------

namespace {

std::string uniqueListenName()
{
    // The process id separates test programs running side by side, the counter the bridges within
    // one.
    static std::atomic<int> next{0};
    const std::string name = "qbtest-usbip-" + std::to_string(getpid()) + "-" + std::to_string(next++);
    // The leading zero byte is added by count, since a literal beginning with it would give an
    // empty string.
    return std::string(1, '\0') + name;
}

} // namespace

Bridge::Bridge(const std::string& release, VhciStandIn::Options options) : vhci(dir.path(), options)
{
    vhci.platform().fixedRelease = release;
    auto loopback = std::make_unique<LoopbackDriverHost>();
    // Ownership moves to the driver on the next line, so host is valid just as long as the driver
    // lives.
    host = loopback.get();
    driver = std::make_unique<LinuxClientDriver>(&events, std::move(loopback), &vhci.platform());
    driver->listenName = uniqueListenName();
}

Bridge::~Bridge()
{
    // The driver goes first, as it holds pointers to events and the platform; then the events it
    // left queued are dropped.
    driver.reset();
    events.DeletePendingEvents();
}

bool Bridge::start()
{
    return driver->start();
}

void Bridge::serve(uint16_t connectionId, RemoteUsbDevice& device)
{
    // The handler keeps a pointer to the driver and a reference to the device, so the device must
    // outlive its use by this connection.
    LinuxClientDriver* d = driver.get();
    host->connect(connectionId, [d, &device](uint16_t id, uint8_t* message) {
        device.handleRequest(message, [d, id](uint8_t* answer) { d->driverTxPut(answer, id); });
    });
}

void Bridge::trapRequests(uint16_t connectionId)
{
    host->connect(connectionId, [this](uint16_t, uint8_t* message) { trap.put(message); });
}

int Bridge::grant(uint16_t connectionId, RemoteUsbDevice& device, std::chrono::milliseconds limit)
{
    // The counts are taken before the ack is queued, so whatever it causes counts as new, however
    // fast. With ports {0} before and {0, 3} after, the result is 3.
    const std::vector<int> before = vhci.usedPorts();
    const size_t writesBefore = vhci.writes().size();
    const size_t eventsBefore = events.ids.size();
    driver->driverTxPut(device.buildBindAck(), connectionId);
    int port = -1;
    pumpEventsUntil(
        [&] {
            for (int p : vhci.usedPorts())
                if (std::find(before.begin(), before.end(), p) == before.end())
                    port = p;
            if (port >= 0)
                return true;
            // A refused attach, or a bind that failed before writing.
            const auto w = vhci.writes();
            // Starting at writesBefore keeps a refusal from an earlier grant from ending this
            // wait.
            for (size_t i = writesBefore; i < w.size(); ++i)
                if (w[i].file == "attach" && w[i].error != 0)
                    return true;
            return events.ids.size() > eventsBefore;
        },
        limit);
    return port;
}

void Bridge::release(uint16_t connectionId, uint32_t address)
{
    driver->driverTxPut(ServerMessage::create(7, 0, address), connectionId);
}

void Bridge::answer(uint16_t connectionId, uint8_t* message)
{
    driver->driverTxPut(message, connectionId);
}

bool Bridge::waitEvents(size_t count, std::chrono::milliseconds limit)
{
    return pumpEventsUntil([&] { return events.ids.size() >= count; }, limit);
}

// ---- bytes ------------------------------------------------------------------------------

std::string hexOf(const uint8_t* data, size_t length)
{
    std::string out;
    // Room for a blank, two digits and the end: " b8" fills it exactly.
    char b[4];
    for (size_t i = 0; i < length; ++i) {
        std::snprintf(b, sizeof b, i == 0 ? "%02x" : " %02x", data[i]);
        out += b;
    }
    return out;
}

std::string hexOf(const std::vector<uint8_t>& data)
{
    return hexOf(data.data(), data.size());
}

std::vector<uint8_t> bytesOf(const std::string& hex)
{
    std::vector<uint8_t> out;
    std::string digits;
    for (char c : hex)
        if (c != ' ' && c != '\n' && c != '|')
            digits.push_back(c);
    // Two digits make a byte, so an odd last digit is dropped: "0d b" gives one byte.
    for (size_t i = 0; i + 1 < digits.size(); i += 2)
        out.push_back(uint8_t(std::stoul(digits.substr(i, 2), nullptr, 16)));
    return out;
}

uint8_t* messageOf(const std::string& hex)
{
    std::vector<uint8_t> bytes = bytesOf(hex);
    // Text shorter than a header is filled up with zeros, so "07" becomes a message of type 7 with
    // no payload.
    bytes.resize(std::max(bytes.size(), ServerMessage::headerSize), 0);
    uint8_t* m = ServerMessage::create(bytes[0], uint32_t(bytes.size() - ServerMessage::headerSize));
    std::memcpy(m, bytes.data(), bytes.size());
    // The copy overwrote the length that create() had set, so it is set again: 37 bytes less the
    // 33 of the header give 4.
    ServerMessage::setPayloadLength(m, uint32_t(bytes.size() - ServerMessage::headerSize));
    return m;
}
