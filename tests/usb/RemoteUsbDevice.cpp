/*
 * Plays a USB device at the far end of a server link, and a driver host that passes messages
 * straight to a handler. The constructor builds the descriptors; requests are then answered from
 * them, from a counter pattern, or from a loop that returns OUT data on bulk IN. A request handed
 * in belongs to the device, which releases it once answered or queues it until data, an unlink or
 * the device's end. One mutex guards the counters, loop, queue and chosen configuration, while the
 * descriptors stay unchanged after construction.
 */
#include "RemoteUsbDevice.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <set>

#include "core/ByteOrder.h"
#include "core/MessageTypes.h"
#include "core/ServerMessage.h"

namespace {

constexpr size_t descriptorBlockSize = 65553;

// Low byte first, as USB descriptors want it: 0x1209 becomes 09 12.
void push16(std::vector<uint8_t>& v, uint16_t x)
{
    v.push_back(uint8_t(x));
    v.push_back(uint8_t(x >> 8));
}

void push32(std::vector<uint8_t>& v, uint32_t x)
{
    for (int i = 0; i < 4; ++i)
        v.push_back(uint8_t(x >> (8 * i)));
}

struct Endpoint {
    uint8_t address;
    uint8_t attributes;
    uint16_t maxPacket;
    uint8_t interval;
};

struct Interface {
    uint8_t number;
    uint8_t alternate;
    std::vector<Endpoint> endpoints;
};

// One configuration descriptor with its interfaces and endpoints (and the
// SuperSpeed companion after each endpoint on a SuperSpeed device).
std::vector<uint8_t> configurationDescriptor(uint8_t value, const std::vector<Interface>& interfaces, bool super)
{
    // Built ahead of the header, which has to state the total length and the number of interfaces.
    std::vector<uint8_t> body;
    std::set<uint8_t> numbers;
    for (const Interface& i : interfaces) {
        // A set, because alternate settings share one interface number: configuration 1 has three
        // interface descriptors but counts two interfaces.
        numbers.insert(i.number);
        body.insert(body.end(), {9, 4, i.number, i.alternate, uint8_t(i.endpoints.size()), 0xff, 0, 0, 0});
        for (const Endpoint& e : i.endpoints) {
            body.insert(body.end(), {7, 5, e.address, e.attributes});
            push16(body, e.maxPacket);
            body.push_back(e.interval);
            if (super)
                body.insert(body.end(), {6, 0x30, 0, 0, 0, 0});
        }
    }
    std::vector<uint8_t> c = {9, 2};
    // The total covers this 9-byte header too. Configuration 1 at high speed has three interface
    // descriptors (27) and five endpoints (35), so 9 + 62 = 71; the SuperSpeed companions add 30
    // more.
    push16(c, uint16_t(9 + body.size()));
    c.insert(c.end(), {uint8_t(numbers.size()), value, 0, 0x80, 50});
    c.insert(c.end(), body.begin(), body.end());
    return c;
}

// Widens each byte to a UTF-16 unit, which is right for plain ASCII. The length byte counts its
// own two-byte header, so "SN0053" gives 14, and a text may have at most 126 characters.
std::vector<uint8_t> stringDescriptor(const std::string& text)
{
    std::vector<uint8_t> s = {uint8_t(2 + 2 * text.size()), 3};
    for (char ch : text)
        push16(s, uint8_t(ch));
    return s;
}

// Cuts to the length the host asked for and never pads, so a short answer stays short.
std::vector<uint8_t> limited(std::vector<uint8_t> data, size_t length)
{
    if (data.size() > length)
        data.resize(length);
    return data;
}

} // namespace

// Makes a new message that carries the request's header bytes from the tag up to the payload
// length field, so that the answer can be matched to its request. The length field is the answer's
// own. The request is only read here; its release stays with the caller.
uint8_t* answerFor(const uint8_t* request, uint8_t type, const std::vector<uint8_t>& payload)
{
    uint8_t* m = ServerMessage::create(type, uint32_t(payload.size()));
    std::memcpy(m + ServerMessage::tagOffset, request + ServerMessage::tagOffset,
                ServerMessage::payloadLengthOffset - ServerMessage::tagOffset);
    if (!payload.empty())
        std::memcpy(m + ServerMessage::headerSize, payload.data(), payload.size());
    return m;
}

// A pattern that wraps at 256. A start other than 0 lets a later piece go on where an earlier one
// ended, so a lost or swapped piece shows in the data.
std::vector<uint8_t> RemoteUsbDevice::counterBytes(size_t n, size_t start)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = uint8_t(start + i);
    return v;
}

RemoteUsbDevice::RemoteUsbDevice(uint32_t address_, uint16_t idVendor_, uint16_t idProduct_, uint8_t speed_,
                                 const std::string& product)
    : address(address_), idVendor(idVendor_), idProduct(idProduct_), speed(speed_), productName(product)
{
    const bool super = speed >= 3;
    const uint16_t big = super ? 1024 : 512;
    // Configuration 1: a bulk pair with an interrupt IN, and an interface
    // whose alternate setting 1 has an isochronous pair. Configuration 2
    // gives endpoint 0x81 another kind.
    const Interface bulk{0, 0, {{0x81, 2, big, 0}, {0x02, 2, big, 0}, {0x83, 3, 64, 4}}};
    const Interface isoIdle{1, 0, {}};
    // The low two bits make both endpoints isochronous; the bits above set the synchronisation
    // type, asynchronous for 5 and adaptive for 9.
    const Interface iso{1, 1, {{0x84, 5, 192, 1}, {0x05, 9, 192, 1}}};
    const Interface other{0, 0, {{0x81, 3, 64, 1}, {0x82, 1, 192, 1}}};
    configs.push_back(configurationDescriptor(1, {bulk, isoIdle, iso}, super));
    configs.push_back(configurationDescriptor(2, {other}, super));

    device = {18, 1};
    push16(device, super ? 0x0300 : 0x0200);
    // The packet size of endpoint 0 is an exponent on SuperSpeed, 2^9 = 512, and a plain byte
    // count otherwise.
    device.insert(device.end(), {0, 0, 0, uint8_t(super ? 9 : 64)});
    push16(device, idVendor);
    push16(device, idProduct);
    push16(device, 0x0100);
    // 1, 2 and 3 are the indexes of the strings set below and have to match them.
    device.insert(device.end(), {1, 2, 3, uint8_t(configs.size())});

    char serial[16];
    // The remainder keeps the number to four digits: address 53 gives SN0053, and 10053 gives the
    // same.
    std::snprintf(serial, sizeof serial, "SN%04u", unsigned(address % 10000));
    strings[1] = {"Peer Vendor"};
    strings[2] = {productName};
    strings[3] = {serial};
}

std::vector<uint8_t> RemoteUsbDevice::descriptorBlock() const
{
    std::vector<uint8_t> block = device;
    for (const auto& c : configs)
        block.insert(block.end(), c.begin(), c.end());
    // Filled up with zeros to a fixed size, so that what follows the block in the bind message has
    // a fixed place.
    block.resize(descriptorBlockSize, 0);
    return block;
}

// The product name starts at payload offset 4 + 1 + 65553 = 65558 and ends with a zero byte. The
// caller gets a new message on each call.
uint8_t* RemoteUsbDevice::buildBindAck() const
{
    std::vector<uint8_t> payload;
    push32(payload, 1);
    payload.push_back(speed);
    const std::vector<uint8_t> block = descriptorBlock();
    payload.insert(payload.end(), block.begin(), block.end());
    payload.insert(payload.end(), productName.begin(), productName.end());
    payload.push_back(0);
    uint8_t* m = ServerMessage::create(MSG_BIND_ACK, uint32_t(payload.size()), address);
    std::memcpy(m + ServerMessage::headerSize, payload.data(), payload.size());
    return m;
}

size_t RemoteUsbDevice::requestsSeen() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return requests;
}

size_t RemoteUsbDevice::unlinksSeen() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return unlinks;
}

// Requests still held for data when the test ends were never answered.
RemoteUsbDevice::~RemoteUsbDevice()
{
    for (uint8_t* request : held)
        ServerMessage::release(request);
}

size_t RemoteUsbDevice::heldRequests() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return held.size();
}

uint32_t RemoteUsbDevice::currentConfiguration() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return configurationValue;
}

// Takes over the request and releases it at the end, except for bulk, where answerBulk decides.
// Unlinks and unknown types count as requests too; an unknown type is dropped without an answer.
void RemoteUsbDevice::handleRequest(uint8_t* request, const Sink& sink)
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        ++requests;
    }
    const uint8_t type = ServerMessage::type(request);
    switch (type) {
    case MSG_CTRL_TRANSFER:
        sink(answerControl(request));
        break;
    case MSG_BULK_INT_TRANSFER:
        answerBulk(request, sink);
        return;   // answerBulk keeps or releases the request
    case MSG_CLEAR_HALT:
        sink(answerFor(request, MSG_CLEAR_HALT_ACK, {0, 0, 0, 0}));
        break;
    case MSG_ISO_TRANSFER:
    case MSG_ISO_TRANSFER_V2:
        sink(answerIso(request));
        break;
    case MSG_UNLINK: {
        const uint32_t tag = ServerMessage::tag(request);
        std::lock_guard<std::mutex> lock(mutex);
        ++unlinks;
        // A queued request with this tag is released with no answer of its own. The
        // acknowledgement goes out whether or not one was found, as the request may have been
        // answered already.
        for (auto it = held.begin(); it != held.end(); ++it) {
            if (ServerMessage::tag(*it) == tag) {
                ServerMessage::release(*it);
                held.erase(it);
                break;
            }
        }
        sink(answerFor(request, MSG_UNLINK_ACK, {}));
        break;
    }
    default:
        break;
    }
    ServerMessage::release(request);
}

// The payload has 16 fixed bytes, with the setup packet in the last 8 and OUT data after them. The
// answer repeats the setup packet, then gives status, actual length and data.
uint8_t* RemoteUsbDevice::answerControl(const uint8_t* request)
{
    const uint32_t payload = ServerMessage::payloadLength(request);
    auto ack = [&](int32_t status, const std::vector<uint8_t>& data, int32_t actual) {
        std::vector<uint8_t> p(request + 41, request + 49);
        push32(p, uint32_t(status));
        push32(p, uint32_t(actual));
        p.insert(p.end(), data.begin(), data.end());
        return answerFor(request, MSG_CTRL_TRANSFER_ACK, p);
    };
    if (payload < 16)
        return ack(-71, {}, 0);
    const uint8_t* setup = request + 41;
    const uint8_t bm = setup[0], br = setup[1];
    const uint16_t value = getU16(setup + 2), length = getU16(setup + 6);
    // Host to device: each such request succeeds, but only SET_CONFIGURATION changes anything
    // here. The actual length is the data that came along, so a payload of 20 reports 4.
    if ((bm & 0x80) == 0) {
        if (bm == 0 && br == 9) {
            std::lock_guard<std::mutex> lock(mutex);
            configurationValue = value & 0xff;
        }
        return ack(0, {}, int32_t(payload - 16));
    }
    std::vector<uint8_t> data;
    if (bm == 0x80 && br == 6) {
        const uint8_t kind = uint8_t(value >> 8), index = uint8_t(value);
        if (kind == 1) {
            data = device;
        } else if (kind == 2 && index < configs.size()) {
            data = configs[index];
        } else if (kind == 3 && index == 0) {
            data = {4, 3, 0x09, 0x04};
        } else if (kind == 3 && strings.count(index) != 0) {
            data = stringDescriptor(strings.at(index).front());
        } else if (kind == 6 && speed == 2) {
            // The device qualifier: 2 header bytes, 6 taken from the device descriptor, the
            // configuration count and a reserved zero make 10.
            data = {10, 6};
            data.insert(data.end(), device.begin() + 2, device.begin() + 8);
            data.insert(data.end(), {device[17], 0});
        } else if (kind == 15 && speed >= 3) {
            data = {5, 15, 0, 0, 2, 7, 0x10, 2, 2, 0, 0, 0, 10, 0x10, 3, 0, 0x0e, 0, 1, 10, 0xff, 0x07};
            // The total length of the BOS descriptor with its two capabilities: 5 + 7 + 10 = 22.
            data[2] = uint8_t(data.size());
        } else {
            // -32 is EPIPE on Linux, the status of a stalled endpoint, which is how a device turns
            // down a descriptor it lacks.
            return ack(-32, {}, 0);
        }
    } else if (bm == 0x80 && br == 0) {
        data = {0, 0};
    } else if (bm == 0x80 && br == 8) {
        std::lock_guard<std::mutex> lock(mutex);
        data = {uint8_t(configurationValue)};
    } else if (bm == 0x81 && br == 10) {
        // Alternate setting 0 whatever was selected before, since SET_INTERFACE is accepted but
        // not stored.
        data = {0};
    } else {
        data = counterBytes(length);
    }
    // A host often asks for the 9-byte configuration header first to learn the total length, and
    // gets just that.
    data = limited(data, length);
    return ack(0, data, int32_t(data.size()));
}

// Owns the request: it is released here after the answer, or put in the queue to wait for data.
void RemoteUsbDevice::answerBulk(uint8_t* request, const Sink& sink)
{
    auto ack = [&](int32_t value, const std::vector<uint8_t>& data) {
        std::vector<uint8_t> p;
        push32(p, uint32_t(value));
        p.insert(p.end(), data.begin(), data.end());
        return answerFor(request, MSG_BULK_INT_TRANSFER_ACK, p);
    };
    const uint32_t payload = ServerMessage::payloadLength(request);
    if (payload < 13) {
        sink(ack(-71, {}));
        ServerMessage::release(request);
        return;
    }
    const uint32_t endpoint = getU32(request + 33);
    const uint32_t kind = getU32(request + 38);
    const int32_t length = getI32(request + 42);
    // A negative length counts as 0, as the cast alone would make it huge.
    const size_t want = size_t(std::max(length, 0));

    if ((endpoint & 0x80) == 0) {
        // OUT: the bulk pair is a loop, what goes out comes back on 0x81.
        std::vector<uint8_t*> ready;
        // Runs parallel to ready: entry i holds the data for request i.
        std::vector<std::vector<uint8_t>> readyData;
        {
            std::lock_guard<std::mutex> lock(mutex);
            echo[0].insert(echo[0].end(), request + 46, request + 33 + payload);
            // Serves the oldest waiting request first. With requests of 64 and 512 queued, 100
            // bytes going out give 64 to the first and 36 to the second, and later ones go on
            // waiting.
            while (!held.empty() && !echo[0].empty()) {
                uint8_t* in = held.front();
                held.pop_front();
                const size_t n = std::min<size_t>(echo[0].size(), size_t(std::max(getI32(in + 42), 0)));
                readyData.emplace_back(echo[0].begin(), echo[0].begin() + long(n));
                echo[0].erase(echo[0].begin(), echo[0].begin() + long(n));
                ready.push_back(in);
            }
        }
        // Sent after the lock is gone, so a sink that calls back into this device does not block
        // on the mutex. The OUT is acknowledged before its data comes back.
        sink(ack(int32_t(payload - 13), {}));
        ServerMessage::release(request);
        for (size_t i = 0; i < ready.size(); ++i) {
            std::vector<uint8_t> p;
            push32(p, uint32_t(readyData[i].size()));
            p.insert(p.end(), readyData[i].begin(), readyData[i].end());
            sink(answerFor(ready[i], MSG_BULK_INT_TRANSFER_ACK, p));
            ServerMessage::release(ready[i]);
        }
        return;
    }

    std::vector<uint8_t> data;
    // Only this pairing reads the loop; other IN requests get the counter pattern at full length.
    if (kind == 3 && endpoint == 0x81) {
        std::lock_guard<std::mutex> lock(mutex);
        if (!echo[0].empty()) {
            const size_t n = std::min(echo[0].size(), want);
            data.assign(echo[0].begin(), echo[0].begin() + long(n));
            echo[0].erase(echo[0].begin(), echo[0].begin() + long(n));
        } else if (holdEmptyBulkIn) {
            // No answer and no release now: the queue owns the request until an OUT, an unlink or
            // the destructor takes it.
            held.push_back(request);
            return;
        } else {
            data = counterBytes(want);
        }
    } else {
        data = counterBytes(want);
    }
    sink(ack(int32_t(data.size()), data));
    ServerMessage::release(request);
}

uint8_t* RemoteUsbDevice::answerIso(const uint8_t* request)
{
    const uint32_t payload = ServerMessage::payloadLength(request);
    std::vector<uint8_t> p;
    if (payload < 17) {
        push32(p, uint32_t(-71));
        return answerFor(request, MSG_ISO_TRANSFER_ACK, p);
    }
    const uint32_t endpoint = getU32(request + 33);
    const uint32_t packets = getU32(request + 46);
    // Counted in 64 bits and checked before the vectors are sized: 0x40000000 packets times 12
    // would wrap to 0 in 32 bits and pass.
    if (17 + 12ull * packets > payload) {
        push32(p, uint32_t(-71));
        return answerFor(request, MSG_ISO_TRANSFER_ACK, p);
    }
    const bool in = (endpoint & 0x80) != 0;
    std::vector<uint32_t> lengths(packets), actual(packets);
    std::vector<uint32_t> pattern;
    size_t first = 0;
    {
        std::lock_guard<std::mutex> lock(mutex);
        pattern = isoInActual;
        // The place in the pattern carries over between requests: with three entries, a second
        // request after one of 8 packets starts at entry 8 % 3 = 2. OUT packets move it on too.
        first = isoCount;
        isoCount += packets;
    }
    for (uint32_t i = 0; i < packets; ++i) {
        lengths[i] = getU32(request + 50 + 12 * i);
        actual[i] = lengths[i];
        if (in && !pattern.empty())
            actual[i] = std::min(lengths[i], pattern[(first + i) % pattern.size()]);
    }
    push32(p, 0);   // status
    push32(p, 0);   // error count
    push32(p, getU32(request + 42));
    for (uint32_t i = 0; i < packets; ++i) {
        push32(p, lengths[i]);
        push32(p, actual[i]);
        push32(p, 0);
    }
    if (in) {
        size_t position = 0;
        for (uint32_t i = 0; i < packets; ++i) {
            // Each packet fills its whole requested slot, padded with zeros, while the counter
            // advances by the actual bytes only. With slots of 192 and 100 bytes received in the
            // first, the second starts at offset 192 with value 100.
            std::vector<uint8_t> slot = counterBytes(actual[i], position);
            slot.resize(lengths[i], 0);
            p.insert(p.end(), slot.begin(), slot.end());
            position += actual[i];
        }
    }
    return answerFor(request, MSG_ISO_TRANSFER_ACK, p);
}

// ---- the loopback host ----------------------------------------------------------

void LoopbackDriverHost::connect(uint16_t connectionId, Handler handler, ServerVersion version)
{
    // Connecting an id again replaces its handler and version.
    std::lock_guard<std::mutex> lock(mutex);
    links[connectionId] = Link{std::move(handler), version};
}

void LoopbackDriverHost::disconnect(uint16_t connectionId)
{
    std::lock_guard<std::mutex> lock(mutex);
    links.erase(connectionId);
}

// False means an unknown id, and the message is then left untouched with the caller. Otherwise it
// goes on to the handler.
bool LoopbackDriverHost::sendToConnection(uint16_t connectionId, uint8_t* message, Retype retype)
{
    // Copied so that the handler runs without the lock and may itself connect, disconnect or send.
    // A disconnect during the call does not stop it.
    Link link;
    {
        std::lock_guard<std::mutex> lock(mutex);
        auto it = links.find(connectionId);
        if (it == links.end())
            return false;
        link = it->second;
    }
    // Adapts the message to the version of this link, so it has to come before the handler sees
    // it.
    if (retype != nullptr)
        retype(message, link.version);
    link.handler(connectionId, message);
    return true;
}

wxString LoopbackDriverHost::connectionLookupText(uint16_t connectionId)
{
    return wxString::Format("loopback-%u", unsigned(connectionId));
}

bool LoopbackDriverHost::lookupDeviceFacts(uint16_t connectionId, uint32_t address, DeviceFacts& out)
{
    (void)connectionId;
    (void)address;
    (void)out;
    // No facts for any device, so callers have to manage without them.
    return false;
}
