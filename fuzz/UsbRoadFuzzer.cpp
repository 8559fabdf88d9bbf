// libFuzzer target: the USB road between the kernel and a server, through
// the real Linux driver and a real protocol handler. The kernel's side of one
// attached device is a socket pair: the target writes USB/IP submits and
// unlinks of every kind on it, hands the server's answers from the input to
// the protocol handler as a connection would, and reads back every return
// the kernel would read, on a thread of its own.
//
// Aborts when a return does not have the shape of its request (direction,
// endpoint, device, number_of_packets, the request's own packet offsets and
// lengths, actual lengths within the buffer and adding up), when a return
// comes for a request that is not waiting (never submitted, answered or
// unlinked before), when a request is still without its return after it has
// been unlinked or its device detached, or when the road stalls.
//
// Input: a server version byte (even: old isochronous messages, odd: the
// compact ones), then operations, each an opcode byte (its value modulo 6):
//   0 submit: a kind byte (modulo 12: control IN, control OUT, SET_ADDRESS,
//     clear halt, bulk IN, bulk OUT, interrupt IN, interrupt OUT,
//     isochronous IN, isochronous OUT, an endpoint the device does not
//     have, the same with packets), then for the isochronous kinds a packet
//     count byte (1 + value modulo 16) and one byte per packet (its length
//     in units of 4 bytes), for the others a 16-bit length (little-endian,
//     the low 14 bits);
//   1 unlink: the index of an earlier submit;
//   2 answer: the index of the submit it answers, a type byte, a 16-bit
//     payload length, the payload (what the input still holds);
//   3 the same as 2 (answers reach the driver one way only now; kept so
//     that saved inputs keep their meaning);
//   4 answer with any tag: a 32-bit tag, then as 2 from the type on;
//   5 the device is given back by its server (an unbind), then granted again.

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <wx/event.h>

#include "FuzzFramework.h"
#include "QuietConnection.h"
#include "core/ByteOrder.h"
#include "core/MessageTypes.h"
#include "core/ServerMessage.h"
#include "server/ProtocolHandler.h"
#include "usb/DriverSlotAnswers.h"
#include "usb/LinuxClientDriver.h"
#include "usb/UsbIpCodec.h"

namespace {

using namespace std::chrono_literals;
constexpr auto stall = 20s;
constexpr uint32_t deviceAddress = 5;
constexpr uint16_t connectionId = 1;

[[noreturn]] void fail(const char* what, uint32_t seqnum = 0)
{
    std::fprintf(stderr, "usb_road: %s (seqnum %u)\n", what, unsigned(seqnum));
    std::abort();
}

// ---- the kernel's sysfs: one free high-speed port; attach hands over the socket

class Sysfs : public KernelPlatform {
public:
    bool kernelRelease(std::string& release, int&) override
    {
        release = "6.1.0-fuzz";
        return true;
    }
    FileResult readFile(const std::string& file, char* buffer, size_t capacity) override
    {
        FileResult r;
        if (file.size() < 7 || file.compare(file.size() - 7, 7, "/status") != 0) {
            r.failed = Step::open;
            r.error = ENOENT;
            return r;
        }
        const char text[] = "hub port sta spd dev      sockfd local_busid\n"
                            "hs  0000 004 000 00000000 000000 0-0\n";
        r.bytes = std::min(capacity, sizeof text - 1);
        std::memcpy(buffer, text, r.bytes);
        return r;
    }
    FileResult writeFile(const std::string& file, const char* text, size_t length) override
    {
        FileResult r;
        r.bytes = length;
        const std::string line(text, length);
        unsigned port = 0, devid = 0, speed = 0;
        int socketFd = -1;
        std::lock_guard<std::mutex> lock(mutex);
        if (file.find("/attach") != std::string::npos &&
            std::sscanf(line.c_str(), "%u %d %u %u", &port, &socketFd, &devid, &speed) == 4) {
            fd = fcntl(socketFd, F_DUPFD_CLOEXEC, 0);
            attachedFd = fd;
            attachedDevid = devid;
            changed.notify_all();
        } else if (file.find("/detach") != std::string::npos && attachedFd >= 0) {
            // As the kernel closes it: the driver's reader sees the end, the
            // kernel's side still reads what was written before.
            shutdown(attachedFd, SHUT_WR);
            attachedFd = -1;
        }
        return r;
    }
    // The socket of the next attach (the caller owns it).
    int takeAttached(uint32_t& devid)
    {
        std::unique_lock<std::mutex> lock(mutex);
        if (!changed.wait_for(lock, stall, [this] { return fd >= 0; }))
            fail("the device was never attached");
        devid = attachedDevid;
        const int taken = fd;
        fd = -1;
        return taken;
    }

private:
    std::mutex mutex;
    std::condition_variable changed;
    int fd = -1;           // attached, not yet taken
    int attachedFd = -1;   // the kernel's end of the attached device (the Kernel owns it)
    uint32_t attachedDevid = 0;
};

// ---- the server connections, as the driver sees them: requests are noted and dropped

class Upstream : public ClientDriverHost {
public:
    bool compact = false;

    bool sendToConnection(uint16_t, uint8_t* message, Retype retype) override
    {
        if (retype != nullptr)
            retype(message, compact ? ServerVersion{6, 4, 0} : ServerVersion{3, 7, 0});
        {
            std::lock_guard<std::mutex> lock(mutex);
            tags.insert(ServerMessage::tag(message));
        }
        changed.notify_all();
        ServerMessage::release(message);
        return true;
    }
    bool traceMessages() override { return false; }
    wxString connectionLookupText(uint16_t) override { return wxString(); }
    bool lookupDeviceFacts(uint16_t, uint32_t, DeviceFacts&) override { return false; }

    void waitFor(uint32_t tag)
    {
        std::unique_lock<std::mutex> lock(mutex);
        if (!changed.wait_for(lock, stall, [&] { return tags.count(tag) != 0; }))
            fail("a request never reached the server", tag);
        tags.clear();
    }

private:
    std::mutex mutex;
    std::condition_variable changed;
    std::set<uint32_t> tags;
};

// ---- the kernel's side of the device socket

struct Request {
    uint32_t direction = 0;
    uint32_t ep = 0;
    int32_t bufferLength = 0;
    std::vector<std::pair<uint32_t, uint32_t>> packets;   // offset, length
    enum State { waiting, returned, unlinked } state = waiting;
};

class Kernel {
public:
    Kernel(int fd_, uint32_t devid_) : fd(fd_), devid(devid_) { reader = std::thread(&Kernel::readLoop, this); }
    ~Kernel()
    {
        shutdown(fd, SHUT_RDWR);
        reader.join();
        close(fd);
    }

    // Writes one request (header, OUT data, packet descriptors).
    uint32_t submit(uint32_t direction, uint32_t ep, int32_t length, const uint8_t* setup,
                    const std::vector<std::pair<uint32_t, uint32_t>>& packets)
    {
        usbip::Command c;
        c.command = usbip::cmdSubmit;
        c.seqnum = ++seqnum;
        c.devid = devid;
        c.direction = direction;
        c.ep = ep;
        c.transferBufferLength = length;
        c.numberOfPackets = int32_t(packets.size());
        std::memcpy(c.setup, setup, usbip::setupSize);
        std::vector<uint8_t> bytes(usbip::headerSize);
        usbip::encodeCommand(c, bytes.data());
        if (direction == usbip::directionOut)
            for (int32_t i = 0; i < length; ++i)
                bytes.push_back(uint8_t(i * 7 + c.seqnum));
        for (const auto& p : packets) {
            usbip::IsoDescriptor d;
            d.offset = p.first;
            d.length = p.second;
            uint8_t raw[usbip::isoDescriptorSize];
            usbip::encodeIsoDescriptor(d, raw);
            bytes.insert(bytes.end(), raw, raw + sizeof raw);
        }
        Request r;
        r.direction = direction;
        r.ep = ep;
        r.bufferLength = length;
        r.packets = packets;
        {
            std::lock_guard<std::mutex> lock(mutex);
            requests[c.seqnum] = r;
        }
        send(bytes);
        return c.seqnum;
    }

    void unlink(uint32_t target)
    {
        usbip::Command c;
        c.command = usbip::cmdUnlink;
        c.seqnum = ++seqnum;
        c.devid = devid;
        c.transferFlags = target;
        {
            std::lock_guard<std::mutex> lock(mutex);
            unlinks[c.seqnum] = target;
        }
        std::vector<uint8_t> bytes(usbip::headerSize);
        usbip::encodeCommand(c, bytes.data());
        send(bytes);
    }

    void waitReturned(uint32_t seq)
    {
        std::unique_lock<std::mutex> lock(mutex);
        if (!changed.wait_for(lock, stall, [&] { return requests[seq].state != Request::waiting; }))
            fail("the road stalled: no return", seq);
    }
    void waitEnd()
    {
        std::unique_lock<std::mutex> lock(mutex);
        if (!changed.wait_for(lock, stall, [&] { return ended; }))
            fail("the device socket never closed after the detach");
    }
    std::vector<uint32_t> waitingRequests()
    {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<uint32_t> out;
        for (const auto& r : requests)
            if (r.second.state == Request::waiting)
                out.push_back(r.first);
        return out;
    }
    // Every request has had its return: forget them.
    void settle()
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (const auto& r : requests)
            if (r.second.state == Request::waiting)
                fail("a request was never given back", r.first);
        requests.clear();
        unlinks.clear();
    }

    static uint32_t seqnum;

private:
    void send(const std::vector<uint8_t>& bytes)
    {
        size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                fail("the driver stopped reading the device socket");
            done += size_t(n);
        }
    }
    bool readAll(uint8_t* p, size_t n)
    {
        while (n > 0) {
            const ssize_t r = recv(fd, p, n, 0);
            if (r < 0 && errno == EINTR)
                continue;
            if (r <= 0)
                return false;
            p += r;
            n -= size_t(r);
        }
        return true;
    }

    // Reads the returns as vhci_hcd does and checks each against its request.
    void readLoop()
    {
        uint8_t h[usbip::headerSize];
        for (;;) {
            if (!readAll(h, sizeof h))
                break;
            const usbip::Reply reply = usbip::decodeReply(h);
            std::unique_lock<std::mutex> lock(mutex);
            if (reply.command == usbip::retUnlink) {
                auto u = unlinks.find(reply.seqnum);
                if (u == unlinks.end())
                    fail("RET_UNLINK for no unlink", reply.seqnum);
                auto it = requests.find(u->second);
                if (it == requests.end() || it->second.state != Request::waiting)
                    fail("RET_UNLINK for a request not waiting", u->second);
                if (reply.status != usbip::statusUnlinked)
                    fail("RET_UNLINK without -ECONNRESET", reply.seqnum);
                it->second.state = Request::unlinked;
                unlinks.erase(u);
                changed.notify_all();
                continue;
            }
            if (reply.command != usbip::retSubmit)
                fail("a return of an unknown kind", reply.seqnum);
            auto it = requests.find(reply.seqnum);
            if (it == requests.end() || it->second.state != Request::waiting)
                fail("a return for a request not waiting", reply.seqnum);
            const Request r = it->second;
            if (reply.direction != r.direction || reply.ep != r.ep || reply.devid != devid)
                fail("a return for another device, endpoint or direction", reply.seqnum);
            if (reply.numberOfPackets != int32_t(r.packets.size()))
                fail("number_of_packets is not the request's", reply.seqnum);
            if (reply.actualLength < 0 || reply.actualLength > r.bufferLength)
                fail("actual_length beyond the request's buffer", reply.seqnum);
            lock.unlock();
            if (r.direction == usbip::directionIn && reply.actualLength > 0) {
                scratch.resize(size_t(reply.actualLength));
                if (!readAll(scratch.data(), scratch.size()))
                    fail("the IN data ended early", reply.seqnum);
            }
            if (!r.packets.empty()) {
                scratch.resize(usbip::isoDescriptorSize * r.packets.size());
                if (!readAll(scratch.data(), scratch.size()))
                    fail("the packet descriptors ended early", reply.seqnum);
                int64_t total = 0;
                for (size_t i = 0; i < r.packets.size(); ++i) {
                    const usbip::IsoDescriptor d =
                        usbip::decodeIsoDescriptor(scratch.data() + usbip::isoDescriptorSize * i);
                    if (d.offset != r.packets[i].first || d.length != r.packets[i].second || d.actualLength > d.length)
                        fail("a packet descriptor that is not the request's", reply.seqnum);
                    total += d.actualLength;
                }
                if (total != reply.actualLength)
                    fail("packets do not add up to actual_length", reply.seqnum);
            }
            lock.lock();
            requests[reply.seqnum].state = Request::returned;
            changed.notify_all();
        }
        std::lock_guard<std::mutex> lock(mutex);
        ended = true;
        changed.notify_all();
    }

    const int fd;
    const uint32_t devid;
    std::thread reader;
    std::mutex mutex;
    std::condition_variable changed;
    std::map<uint32_t, Request> requests;
    std::map<uint32_t, uint32_t> unlinks;   // CMD_UNLINK seqnum -> its target
    bool ended = false;
    // The reader's buffer, kept here so that the leak check sees it in use
    // while the reader waits.
    std::vector<uint8_t> scratch;
};

uint32_t Kernel::seqnum = 0;

// A device with a pair of bulk, interrupt and isochronous endpoints each.
uint8_t* grantMessage()
{
    const uint8_t device[18] = {18, 1, 0, 2, 0, 0, 0, 64, 0x09, 0x12, 1, 0, 0, 1, 1, 2, 3, 1};
    const uint8_t config[] = {9, 2, 60, 0, 1, 1, 0, 0x80, 50, 9, 4, 0, 0, 6, 0xff, 0, 0, 0,
                              7, 5, 0x81, 2, 0, 2, 0, 7, 5, 0x02, 2, 0, 2, 0,
                              7, 5, 0x83, 3, 64, 0, 4, 7, 5, 0x04, 3, 64, 0, 4,
                              7, 5, 0x85, 5, 192, 0, 1, 7, 5, 0x06, 9, 192, 0, 1};
    const size_t block = LinuxClientDriver::descriptorBlockSize;
    uint8_t* m = ServerMessage::create(MSG_BIND_ACK, uint32_t(5 + block + 1), deviceAddress);
    putI32(m + LinuxClientDriver::bindAckResultOffset, 1);
    m[LinuxClientDriver::bindAckSpeedOffset] = 2;
    std::memcpy(m + LinuxClientDriver::bindAckDescriptorOffset, device, sizeof device);
    std::memcpy(m + LinuxClientDriver::bindAckDescriptorOffset + sizeof device, config, sizeof config);
    return m;
}

QuietConnection* connection = nullptr;

// Everything else an input touches, made for it and gone when it returns:
// the driver is stopped (the device detached, its threads joined), the
// kernel's reader is joined and whatever was posted is deleted, so that an
// input leaves nothing behind for the fuzzer's leak check to count and a
// saved input runs as it ran.
struct World {
    wxEvtHandler bus;   // what the handlers and the driver post; never processed
    Sysfs sysfs;
    Upstream* upstream = new Upstream;
    LinuxClientDriver* driver = nullptr;
    ClientDriver* slot = nullptr;
    DriverSlotAnswers driverAnswers{slot};
    GivenUpUseRequests givenUp;
    ProtocolHandler* handler = nullptr;
    std::unique_ptr<Kernel> kernel;

    World()
    {
        driver = new LinuxClientDriver(&bus, std::unique_ptr<ClientDriverHost>(upstream), &sysfs);
        driver->listenName = std::string(1, '\0') + "qbfuzz-usb-road-" + std::to_string(getpid());
        if (!driver->start())
            fail("the driver did not start");
        slot = driver;
        handler = new ProtocolHandler(connection->get(), &driverAnswers, givenUp, &bus);
        Kernel::seqnum = 0;
        attach();
    }
    ~World()
    {
        delete handler;
        // The stop detaches the device: the kernel's reader sees its end.
        driver->stop();
        kernel.reset();
        slot = nullptr;
        delete driver;
        bus.DeletePendingEvents();
        connection->events().DeletePendingEvents();
    }

    void attach()
    {
        driver->driverTxPut(grantMessage(), connectionId);
        uint32_t devid = 0;
        const int fd = sysfs.takeAttached(devid);
        kernel = std::make_unique<Kernel>(fd, devid);
    }
};

// Reads the input front to back; past its end every value is 0.
class Input {
public:
    Input(const uint8_t* d, size_t n) : data(d), size(n) {}
    bool done() const { return at >= size; }
    uint8_t byte() { return at < size ? data[at++] : 0; }
    uint16_t u16()
    {
        const uint16_t lo = byte();
        return uint16_t(lo | uint16_t(byte()) << 8);
    }
    uint32_t u32()
    {
        const uint32_t lo = u16();
        return lo | uint32_t(u16()) << 16;
    }
    std::vector<uint8_t> bytes(size_t n)
    {
        n = std::min(n, size - std::min(at, size));
        std::vector<uint8_t> out(data + at, data + at + n);
        at += n;
        return out;
    }

private:
    const uint8_t* data;
    size_t size;
    size_t at = 0;
};

// Keeps the kernel's commands and the answers in step: an answer is handed
// over only once the driver has read every command before it, and a command
// goes out only once every answer before it has been returned. A control
// request nobody else answers marks each point.
class Steps {
public:
    explicit Steps(World& w) : world(w) {}

    void beforeAnswer()
    {
        if (!commandsOut)
            return;
        const uint8_t setup[8] = {0xc0, 0x55, 0, 0, 0, 0, 2, 0};
        probe = world.kernel->submit(usbip::directionIn, 0, 2, setup, {});
        probes.insert(probe);
        world.upstream->waitFor(probe);
        commandsOut = false;
    }
    void beforeCommand()
    {
        if (!answersIn)
            return;
        beforeAnswer();
        if (probe == 0) {
            const uint8_t setup[8] = {0xc0, 0x55, 0, 0, 0, 0, 2, 0};
            probe = world.kernel->submit(usbip::directionIn, 0, 2, setup, {});
            probes.insert(probe);
            world.upstream->waitFor(probe);
        }
        uint8_t* answer = ServerMessage::create(MSG_CTRL_TRANSFER_ACK, 18, deviceAddress);
        ServerMessage::setTag(answer, probe);
        const uint8_t echo[8] = {0xc0, 0x55, 0, 0, 0, 0, 2, 0};
        std::memcpy(answer + 33, echo, 8);
        putI32(answer + 45, 2);
        world.handler->dispatch(answer);
        world.kernel->waitReturned(probe);
        probe = 0;
        answersIn = false;
    }
    void commandSent() { commandsOut = true; }
    void answerGiven() { answersIn = true; }
    void forgetProbe() { probe = 0; }
    bool isProbe(uint32_t tag) const { return probes.count(tag) != 0; }

private:
    World& world;
    bool commandsOut = false;
    bool answersIn = false;
    uint32_t probe = 0;   // waiting for its answer
    std::set<uint32_t> probes;
};

void submitFromInput(Input& in, Kernel& kernel, std::vector<uint32_t>& submitted)
{
    const unsigned kind = in.byte() % 12;
    uint8_t setup[8] = {};
    std::vector<std::pair<uint32_t, uint32_t>> packets;
    int32_t length = 0;
    if (kind == 8 || kind == 9 || kind == 11) {
        const unsigned n = 1 + in.byte() % 16;
        for (unsigned i = 0; i < n; ++i) {
            const uint32_t packet = uint32_t(in.byte()) * 4;
            packets.emplace_back(uint32_t(length), packet);
            length += int32_t(packet);
        }
    } else {
        length = in.u16() & 0x3fff;
    }
    uint32_t direction = usbip::directionIn, ep = 0;
    switch (kind) {
    case 0:   // control IN: a vendor request
    case 1:   // control OUT
        direction = kind == 0 ? usbip::directionIn : usbip::directionOut;
        setup[0] = kind == 0 ? 0xc0 : 0x40;
        setup[1] = 0x22;
        putU16(setup + 6, uint16_t(length));
        break;
    case 2:   // SET_ADDRESS, answered by the driver itself
        direction = usbip::directionOut;
        length = 0;
        setup[1] = 5;
        setup[2] = 3;
        break;
    case 3:   // CLEAR_FEATURE(ENDPOINT_HALT) of 0x81
        direction = usbip::directionOut;
        length = 0;
        setup[0] = 0x02;
        setup[1] = 1;
        setup[4] = 0x81;
        break;
    default: {
        static const uint32_t endpoints[] = {1, 2, 3, 4, 5, 6, 9, 9};
        ep = endpoints[kind - 4];
        direction = kind % 2 == 0 ? usbip::directionIn : usbip::directionOut;
        if (kind >= 10)
            direction = usbip::directionIn;
        break;
    }
    }
    submitted.push_back(kernel.submit(direction, ep, length, setup, packets));
}

// A server's answer from the input; false when it would be an unbind or a
// bind, which are operation 5's.
uint8_t* answerFromInput(Input& in, uint32_t tag)
{
    const uint8_t type = in.byte();
    const uint16_t length = in.u16();
    const std::vector<uint8_t> payload = in.bytes(length);
    if (type == MSG_UNBIND_ACK || type == MSG_BIND_ACK)
        return nullptr;
    uint8_t* m = ServerMessage::create(type, uint32_t(payload.size()), deviceAddress);
    if (m == nullptr)
        return nullptr;
    ServerMessage::setTag(m, tag);
    if (!payload.empty())
        std::memcpy(m + ServerMessage::headerSize, payload.data(), payload.size());
    return m;
}

void detachAndGrantAgain(World& w, Steps& steps)
{
    steps.beforeAnswer();
    uint8_t* unbind = ServerMessage::create(MSG_UNBIND_ACK, 4, deviceAddress);
    w.handler->dispatch(unbind);
    w.kernel->waitEnd();
    w.kernel->settle();
    steps.forgetProbe();
    w.kernel.reset();
    w.attach();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    startFramework();
    connection = new QuietConnection(connectionId);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 1 << 16)
        return 0;
    World w;
    Input in(data, size);
    w.upstream->compact = (in.byte() & 1) != 0;
    Steps steps(w);
    std::vector<uint32_t> submitted;
    unsigned detaches = 0;
    while (!in.done() && submitted.size() < 256) {
        const unsigned op = in.byte() % 6;
        switch (op) {
        case 0:
            steps.beforeCommand();
            submitFromInput(in, *w.kernel, submitted);
            steps.commandSent();
            break;
        case 1: {
            const uint8_t index = in.byte();
            if (submitted.empty())
                break;
            steps.beforeCommand();
            w.kernel->unlink(submitted[index % submitted.size()]);
            steps.commandSent();
            break;
        }
        case 2:
        case 3:
        case 4: {
            uint32_t tag = 0;
            if (op == 4) {
                tag = in.u32();
                if (steps.isProbe(tag))
                    tag ^= 0x80000000u;
            } else {
                const uint8_t index = in.byte();
                tag = submitted.empty() ? 0 : submitted[index % submitted.size()];
            }
            uint8_t* answer = answerFromInput(in, tag);
            if (answer == nullptr)
                break;
            steps.beforeAnswer();
            w.handler->dispatch(answer);
            steps.answerGiven();
            break;
        }
        default:
            if (++detaches > 2)
                break;
            detachAndGrantAgain(w, steps);
            submitted.clear();
            break;
        }
    }
    // Whatever is still waiting is unlinked, as the kernel does at the end.
    steps.beforeCommand();
    for (uint32_t seq : w.kernel->waitingRequests()) {
        w.kernel->unlink(seq);
        steps.commandSent();
    }
    steps.beforeAnswer();
    steps.answerGiven();
    steps.beforeCommand();
    w.kernel->settle();
    return 0;
}
