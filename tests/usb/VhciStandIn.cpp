/*
 * Imitates the vhci_hcd driver inside the test process. A write to attach duplicates the caller's
 * socket, fills a port and starts a reader thread; a write to detach shuts the socket down, which
 * ends that thread. Test threads send commands through a Device, and its reader matches the
 * replies to waiting URBs by sequence number and wakes the waiters. The owner's mutex guards the
 * ports, the logs and the status files, while each Device has one mutex for its URBs and another
 * for sending. Owner and Device mutexes are not held together, so no lock order between them is
 * needed.
 */
#include "VhciStandIn.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdarg>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "core/ByteOrder.h"

namespace {

constexpr size_t headerSize = 48;
constexpr uint32_t cmdSubmit = 1, cmdUnlink = 2, retSubmit = 3, retUnlink = 4;
// Linux's -ESHUTDOWN, given to URBs that are still waiting when the socket dies.
constexpr int32_t statusShutdown = -108;

// The attribute stands on a separate declaration because GCC does not take it after the declarator
// of a definition. It makes the compiler check the arguments against the format. Results are cut
// at 255 characters, so long text is appended by the caller instead of being passed through here.
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* fmt, ...)
{
    char buffer[256];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buffer, sizeof buffer, fmt, ap);
    va_end(ap);
    return buffer;
}

// The kernel's sscanf "%u": blanks skipped, then at least one digit, no sign;
// the value is cut to 32 bits. Returns how many fields were read.
int scanUnsigned(const std::string& text, uint32_t* out, int count)
{
    // Whatever follows the last wanted number is ignored, so "3 5 65538 3\n" gives four fields. On
    // a short count only the first n entries of out have been written.
    size_t i = 0;
    int n = 0;
    for (; n < count; ++n) {
        while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i])))
            ++i;
        if (i >= text.size() || !std::isdigit(static_cast<unsigned char>(text[i])))
            break;
        uint64_t v = 0;
        while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])))
            v = v * 10 + uint64_t(text[i++] - '0');
        out[n] = uint32_t(v);
    }
    return n;
}

// The kernel's kstrtoint(text, 10): an optional sign, digits, one optional
// line end and nothing else; values beyond an int are refused.
bool kernelStrToInt(const std::string& s, int& out)
{
    size_t i = 0;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-'))
        negative = s[i++] == '-';
    const size_t start = i;
    int64_t v = 0;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) {
        v = v * 10 + (s[i++] - '0');
        // The limit is one above INT32_MAX so that "-2147483648" gets through; the range check
        // after the sign is applied then refuses "2147483648". Stopping here also keeps v from
        // overflowing on a long run of digits.
        if (v > int64_t(INT32_MAX) + 1)
            return false;
    }
    if (i == start)
        return false;
    if (i < s.size() && s[i] == '\n')
        ++i;
    if (i != s.size())
        return false;
    v = negative ? -v : v;
    if (v > INT32_MAX || v < INT32_MIN)
        return false;
    out = int(v);
    return true;
}

bool sendAll(int fd, const uint8_t* data, size_t length)
{
    size_t sent = 0;
    while (sent < length) {
        // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error; without it SIGPIPE
        // would end the whole test process. A short send is normal on a stream, hence the loop.
        ssize_t n = send(fd, data + sent, length - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        sent += size_t(n);
    }
    return true;
}

void putBEI32(uint8_t* p, int32_t v)
{
    putBE32(p, uint32_t(v));
}

int32_t getBEI32(const uint8_t* p)
{
    return int32_t(getBE32(p));
}

} // namespace

// ---- files -----------------------------------------------------------------------

VhciStandIn::VhciStandIn(const std::string& root_, Options options_)
    : options(options_), root(root_), kernelPlatform(*this, root_)
{
    vhciDirectory = root + (options.layout == Layout::current ? "/sys/devices/platform/vhci_hcd.0"
                                                               : "/sys/devices/platform/vhci_hcd");
    std::filesystem::create_directories(vhciDirectory);
    std::ofstream(vhciDirectory + "/attach").close();
    std::ofstream(vhciDirectory + "/detach").close();
    // The current layout has two hubs per controller, high speed first and then SuperSpeed, which
    // is the order counterFor() indexes. Each counter is allocated on its own because an atomic
    // cannot be moved and Devices keep references to them.
    const int hubs = options.layout == Layout::current ? 2 * options.controllers : 1;
    for (int i = 0; i < hubs; ++i)
        counters.push_back(std::make_unique<std::atomic<uint32_t>>(0));
    std::lock_guard<std::mutex> lock(mutex);
    writeStatusFilesLocked();
}

// Readers use the owner's mutex, maps and counters, so they must all have ended before the members
// go. The join happens without the mutex, since a reader takes it in deviceGone() on its way out.
// A DevicePtr kept by a test must not be used to submit after this, because its Device refers to
// the owner and to one of its counters.
VhciStandIn::~VhciStandIn()
{
    std::vector<DevicePtr> devices;
    {
        std::lock_guard<std::mutex> lock(mutex);
        devices = allDevices;
        ports.clear();
    }
    // All sockets are shut down before the first join, so the readers wake from recv and finish
    // side by side.
    for (const DevicePtr& d : devices)
        shutdown(d->fd, SHUT_RDWR);
    for (const DevicePtr& d : devices)
        if (d->reader.joinable())
            d->reader.join();
}

// Turns a place on a hub into the number shown in the status file. With 8 ports per hub,
// controller 1, SuperSpeed, rhport 3 gives 1 * 16 + 8 + 3 = 27.
int VhciStandIn::portNumber(int controller, bool super, int rhport) const
{
    if (options.layout == Layout::old)
        return rhport;
    return controller * 2 * options.portsPerHub + (super ? options.portsPerHub : 0) + rhport;
}

std::atomic<uint32_t>& VhciStandIn::counterFor(int controller, bool super)
{
    if (options.layout == Layout::old)
        return *counters[0];
    // Controller 1's SuperSpeed hub has index 2 * 1 + 1 = 3.
    return *counters[size_t(2 * controller + (super ? 1 : 0))];
}

std::string VhciStandIn::statusTextLocked(int controller)
{
    std::string text;
    const int P = options.portsPerHub;
    if (options.layout == Layout::old) {
        text = "prt sta spd bus dev socket           local_busid\n";
        for (int i = 0; i < P; ++i) {
            auto it = ports.find(i);
            // An entry may exist without a device after a failed attach, so finding the key is not
            // enough to call a port used.
            if (it != ports.end() && it->second.device) {
                text += format("%03u %03u %03u %08x %016x %u-%u\n", unsigned(i), unsigned(portUsed),
                               it->second.speed, it->second.devid, 0xffff8800u + unsigned(i), 1u, unsigned(i + 1));
            } else {
                text += format("%03u %03u 000 000 000 0000000000000000 0-0\n", unsigned(i), unsigned(portFree));
            }
        }
        return text;
    }
    text = "hub port sta spd dev      sockfd local_busid\n";
    for (int super = 0; super < 2; ++super) {
        for (int i = 0; i < P; ++i) {
            const int port = portNumber(controller, super != 0, i);
            auto it = ports.find(port);
            const bool used = it != ports.end() && it->second.device;
            text += format("%s  %04u %03u ", super ? "ss" : "hs", unsigned(port), unsigned(used ? portUsed : portFree));
            // The local bus id counts each hub as a bus of its own. On controller 0 the fourth
            // high-speed port shows "1-4" and the fourth SuperSpeed port "2-4".
            if (used)
                text += format("%03u %08x %06u %u-%u\n", it->second.speed, it->second.devid, it->second.sockfd,
                               unsigned(2 * controller + 1 + super), unsigned(i + 1));
            else
                text += "000 00000000 000000 0-0\n";
        }
    }
    return text;
}

void VhciStandIn::writeStatusFilesLocked()
{
    const int files = options.layout == Layout::current ? options.controllers : 1;
    for (int c = 0; c < files; ++c) {
        const std::string file = vhciDirectory + (c == 0 ? std::string("/status") : "/status." + std::to_string(c));
        // The text goes to a second file that is renamed over the first, so a reader opening the
        // status file finds either the old table or the new one, never half of it. The inner block
        // closes the stream, and so flushes it, before the rename.
        const std::string temporary = file + ".new";
        {
            std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
            out << statusTextLocked(c);
        }
        std::rename(temporary.c_str(), file.c_str());
    }
}

std::string VhciStandIn::statusText(int file)
{
    std::lock_guard<std::mutex> lock(mutex);
    return statusTextLocked(file);
}

KernelPlatform::FileResult VhciStandIn::Platform::writeFile(const std::string& file, const char* text, size_t length)
{
    const bool isAttach = file == owner.vhciDirectory + "/attach";
    const bool isDetach = file == owner.vhciDirectory + "/detach";
    // Only existing attach and detach files are handled here. Any other path, or one of these two
    // after a test has removed it, takes the base class's ordinary route.
    if ((!isAttach && !isDetach) || access(file.c_str(), F_OK) != 0)
        return KernelPlatform::writeFile(file, text, length);
    const std::string line(text, length);
    // The write, its effect and its record in one step, as tests see them.
    std::lock_guard<std::mutex> lock(owner.mutex);
    const int error = isAttach ? owner.attachLocked(line) : owner.detachLocked(line);
    // Refused writes are logged too, with their error, so writes() shows every attempt that
    // reached this point.
    owner.writeLog.push_back(Write{isAttach ? "attach" : "detach", line, error});
    FileResult r;
    if (error != 0) {
        r.failed = Step::transfer;
        r.error = error;
    } else {
        r.bytes = length;
    }
    return r;
}

// ---- attach and detach, as the kernel takes them ------------------------------------

int VhciStandIn::attachLocked(const std::string& text)
{
    uint32_t field[4];
    if (scanUnsigned(text, field, 4) != 4)
        return EINVAL;
    const uint32_t port = field[0], devid = field[2], speed = field[3];
    const int sockfd = int(field[1]);
    const uint32_t P = uint32_t(options.portsPerHub);
    int controller = 0;
    int rhport = 0;
    bool super = false;
    if (options.layout == Layout::current) {
        // With 8 ports per hub, port 19 gives controller 19 / 16 = 1 and rhport 19 % 8 = 3. The
        // division needs portsPerHub to be above zero.
        controller = int(port / (2 * P));
        rhport = int(port % P);
        if (controller >= options.controllers || speed < 1 || speed > 6)
            return EINVAL;
        // The hub follows the speed, not the port number.
        super = speed == 5;
    } else {
        rhport = int(port);
        if (port >= P || speed < 1 || speed > 4)
            return EINVAL;
    }
    // The descriptor is looked up in the writing process, now.
    int type = 0;
    socklen_t typeLength = sizeof type;
    // This rejects descriptors that are closed, are not sockets or are not stream sockets. The
    // protocol reader relies on an ordered byte stream.
    if (getsockopt(sockfd, SOL_SOCKET, SO_TYPE, &type, &typeLength) != 0 || type != SOCK_STREAM)
        return EINVAL;

    // The port finally used can differ from the one written. With 8 ports per hub, port 3 at speed
    // 5 lands on 11, and port 11 at speed 3 lands on 3. The busy check below therefore looks at
    // the computed number.
    const int statusPort = portNumber(controller, super, rhport);
    Port& p = ports[statusPort];
    if (p.device)
        return EBUSY;
    // The Device gets its own descriptor, so the writer may close its copy as soon as the write
    // returns. F_DUPFD_CLOEXEC keeps the duplicate from leaking into programs the test starts.
    const int fd = fcntl(sockfd, F_DUPFD_CLOEXEC, 0);
    if (fd < 0)
        return EINVAL;
    p.device = std::make_shared<Device>(*this, fd, statusPort, super, devid, speed);
    p.speed = speed;
    p.devid = devid;
    p.sockfd = uint32_t(sockfd);
    // This second reference outlives the port entry. Without it, erasing the port in deviceGone()
    // could destroy the Device on its own reader thread, which would then try to join itself.
    allDevices.push_back(p.device);
    writeStatusFilesLocked();
    changed.notify_all();
    Device* d = p.device.get();
    // Started last, when the port and the lists are complete. The caller still holds the mutex, so
    // even a socket that is already dead cannot reach deviceGone() until the attach is finished.
    d->reader = std::thread(&Device::readerRoutine, d);
    return 0;
}

int VhciStandIn::detachLocked(const std::string& text)
{
    const uint32_t P = uint32_t(options.portsPerHub);
    uint32_t port = 0;
    if (options.layout == Layout::current) {
        int value = 0;
        if (!kernelStrToInt(text, value))
            return EINVAL;
        // A negative number becomes a huge unsigned one and fails the range check: -1 turns into
        // 4294967295, far beyond the last controller.
        port = uint32_t(value);
        if (port / (2 * P) >= uint32_t(options.controllers))
            return EINVAL;
    } else {
        if (scanUnsigned(text, &port, 1) != 1 || port >= P)
            return EINVAL;
    }
    // Looked up by the number as written and before the connection check, so a planned failure
    // also applies to a free port. It is used up by one write, and the next detach goes through
    // normally.
    auto failure = detachFailures.find(int(port));
    if (failure != detachFailures.end()) {
        const int error = failure->second;
        detachFailures.erase(failure);
        return error;
    }
    int statusPort = int(port);
    if (options.layout == Layout::current) {
        // The hub is taken from the number itself here, unlike in attach. With 8 ports per hub, 27
        // / 8 = 3 is odd, so port 27 is on a SuperSpeed hub and maps back to 27.
        const bool super = (port / P) % 2 != 0;
        statusPort = portNumber(int(port / (2 * P)), super, int(port % P));
    }
    auto it = ports.find(statusPort);
    if (it == ports.end() || !it->second.device)
        return EINVAL;   // "not connected"
    // The shutdown wakes the reader, which gives back the waiting URBs in its own time. The port
    // is free at once, possibly before that thread has ended.
    shutdown(it->second.device->fd, SHUT_RDWR);
    ports.erase(it);
    writeStatusFilesLocked();
    changed.notify_all();
    return 0;
}

// Takes the mutex itself and runs on the reader thread. After a protocol error it is called twice,
// first with the text through fatal() and then with an empty string when the loop has ended; the
// second call adds no error.
void VhciStandIn::deviceGone(Device* device, const std::string& error)
{
    std::lock_guard<std::mutex> lock(mutex);
    if (!error.empty())
        errors.push_back(format("port %d: ", device->port) + error);
    auto it = ports.find(device->port);
    // The port may already have been detached and given to a new device. Comparing the pointers
    // keeps a late reader from freeing its successor's port.
    if (it != ports.end() && it->second.device.get() == device) {
        ports.erase(it);
        writeStatusFilesLocked();
    }
    changed.notify_all();
}

VhciStandIn::DevicePtr VhciStandIn::deviceAt(int port)
{
    std::lock_guard<std::mutex> lock(mutex);
    auto it = ports.find(port);
    return it != ports.end() ? it->second.device : nullptr;
}

VhciStandIn::DevicePtr VhciStandIn::waitForDevice(int port, std::chrono::milliseconds limit)
{
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait_for(lock, limit, [&] {
        auto it = ports.find(port);
        return it != ports.end() && it->second.device;
    });
    // Looked up again because the wait may have timed out; the result is then null.
    auto it = ports.find(port);
    return it != ports.end() ? it->second.device : nullptr;
}

bool VhciStandIn::waitPortFree(int port, std::chrono::milliseconds limit)
{
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, limit, [&] {
        auto it = ports.find(port);
        return it == ports.end() || !it->second.device;
    });
}

std::vector<int> VhciStandIn::usedPorts()
{
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<int> used;
    for (const auto& p : ports)
        if (p.second.device)
            used.push_back(p.first);
    return used;
}

std::vector<VhciStandIn::Write> VhciStandIn::writes()
{
    std::lock_guard<std::mutex> lock(mutex);
    return writeLog;
}

void VhciStandIn::failDetach(int port, int error)
{
    std::lock_guard<std::mutex> lock(mutex);
    // A second call for the same port replaces the pending error.
    detachFailures[port] = error;
}

std::vector<std::string> VhciStandIn::kernelErrors()
{
    std::lock_guard<std::mutex> lock(mutex);
    return errors;
}

VhciStandIn::Urb VhciStandIn::controlUrb(uint8_t requestType, uint8_t request, uint16_t value, uint16_t index,
                                         uint16_t length)
{
    Urb u;
    // Bit 7 of the request type is the direction: 0x80 makes an IN transfer, 0x00 an OUT transfer.
    // An OUT request gets a zeroed payload of the stated length, which the caller may overwrite
    // before submitting.
    u.direction = (requestType & 0x80) ? 1 : 0;
    u.ep = 0;
    u.transferBufferLength = length;
    u.setup[0] = requestType;
    u.setup[1] = request;
    putU16(u.setup + 2, value);
    putU16(u.setup + 4, index);
    putU16(u.setup + 6, length);
    if (u.direction == 0)
        u.outData.assign(length, 0);
    return u;
}

// ---- one device, the kernel's side --------------------------------------------------

VhciStandIn::Device::Device(VhciStandIn& owner_, int fd_, int port_, bool superSpeed_, uint32_t devid_,
                            uint32_t speed_)
    : port(port_), superSpeed(superSpeed_), devid(devid_), speed(speed_), owner(owner_), fd(fd_),
      counter(owner_.counterFor(owner_.options.layout == Layout::current
                                    ? port_ / (2 * owner_.options.portsPerHub)
                                    : 0,
                                superSpeed_))
{
}

// The descriptor is closed only after the reader has ended. Closed earlier, its number could be
// reused and the reader would take bytes from an unrelated file. The owner's destructor may have
// joined the thread already, hence the test.
VhciStandIn::Device::~Device()
{
    if (reader.joinable()) {
        shutdown(fd, SHUT_RDWR);
        reader.join();
    }
    close(fd);
}

bool VhciStandIn::Device::readAll(uint8_t* buffer, size_t length)
{
    size_t got = 0;
    while (got < length) {
        ssize_t n = recv(fd, buffer + got, length - got, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        got += size_t(n);
    }
    return true;
}

bool VhciStandIn::Device::fatal(const std::string& text)
{
    // Must be called without the Device's mutex, as it takes the owner's. It only records the
    // error and frees the port; the reader loop has to leave by itself afterwards.
    owner.deviceGone(this, text);
    return false;
}

void VhciStandIn::Device::giveBackAll(int32_t status)
{
    std::lock_guard<std::mutex> lock(mutex);
    for (auto& w : waiting) {
        w.second->done = true;
        w.second->status = status;
    }
    waiting.clear();
    changed.notify_all();
}

void VhciStandIn::Device::readerRoutine()
{
    uint8_t h[headerSize];
    for (;;) {
        size_t got = 0;
        bool closed = false;
        // Read here and not with readAll(), because the count matters: an end between two messages
        // is an ordinary disconnect, an end inside a header is an error.
        while (got < headerSize) {
            ssize_t n = recv(fd, h + got, headerSize - got, 0);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                closed = true;
                break;
            }
            got += size_t(n);
        }
        if (closed) {
            if (got != 0)
                fatal(format("received pdu size is %zu, should be %zu", got, headerSize));
            break;
        }
        const uint32_t command = getBE32(h);
        const uint32_t seqnum = getBE32(h + 4);
        const int32_t status = getBEI32(h + 20);
        std::vector<uint8_t> raw(h, h + headerSize);

        if (command == retUnlink) {
            std::lock_guard<std::mutex> lock(mutex);
            ++replies;
            // A RET_UNLINK carries the seqnum of the unlink command, not of the URB, so the URB is
            // found in two steps. If its normal reply came first, the URB is no longer waiting and
            // only a note is left.
            auto u = unlinksSent.find(seqnum);
            if (u == unlinksSent.end()) {
                noteLines.push_back(format("cannot find the pending unlink %u", seqnum));
                continue;
            }
            const uint32_t target = u->second;
            unlinksSent.erase(u);
            auto it = waiting.find(target);
            if (it == waiting.end()) {
                noteLines.push_back(format("the urb (seqnum %u) was already given back", target));
                continue;
            }
            UrbPtr urb = it->second;
            // Once the URB is removed here, a later RET_SUBMIT for it finds nothing and counts as
            // a fatal error.
            waiting.erase(it);
            urb->status = status;
            urb->unlinked = true;
            urb->reply = raw;
            urb->done = true;
            changed.notify_all();
            continue;
        }
        if (command != retSubmit) {
            fatal(format("unknown pdu %u", command));
            break;
        }

        UrbPtr urb;
        {
            // The lock covers just the lookup. The blocking reads that follow run without it, so
            // other threads can go on submitting and waiting.
            std::lock_guard<std::mutex> lock(mutex);
            auto it = waiting.find(seqnum);
            if (it != waiting.end()) {
                urb = it->second;
                waiting.erase(it);
            }
        }
        if (!urb) {
            fatal(format("cannot find a urb of seqnum %u max seqnum %u", seqnum, counter.load()));
            break;
        }
        const int32_t actual = getBEI32(h + 24);
        const int32_t packets = getBEI32(h + 32);
        const bool iso = !urb->packets.empty();
        const bool in = urb->direction == 1;
        // The kernel takes number_of_packets from the reply and walks that
        // many descriptors of the URB: any other count overruns it.
        if (packets != (iso ? int32_t(urb->packets.size()) : 0)) {
            fatal(format("number_of_packets %d in the reply to an URB of %zu packets", packets, urb->packets.size()));
            break;
        }
        if (actual < 0 || actual > urb->transferBufferLength) {
            fatal(format("recv xbuf: actual_length %d for a buffer of %d", actual, urb->transferBufferLength));
            break;
        }
        std::vector<uint8_t> data;
        // Data follows the header only for IN transfers; for OUT, actual is just the count the
        // device accepted. The range check above bounds this allocation by the size of the
        // request.
        if (in && actual > 0) {
            data.resize(size_t(actual));
            if (!readAll(data.data(), data.size())) {
                fatal("recv xbuf: the data ended early");
                break;
            }
            raw.insert(raw.end(), data.begin(), data.end());
        }
        std::vector<Urb::Packet> result = urb->packets;
        if (iso) {
            // Each packet has a 16-byte descriptor: offset, length, actual length and status. They
            // come after all the data, and for OUT transfers too.
            std::vector<uint8_t> descriptors(16 * result.size());
            if (!readAll(descriptors.data(), descriptors.size())) {
                fatal("recv iso_frame_descriptor: the descriptors ended early");
                break;
            }
            raw.insert(raw.end(), descriptors.begin(), descriptors.end());
            int64_t total = 0;
            bool layout = true;
            for (size_t i = 0; i < result.size(); ++i) {
                const uint8_t* d = descriptors.data() + 16 * i;
                // Offsets and lengths go straight into the URB and steer the
                // re-padding of the data: they must be the request's own.
                layout = layout && getBE32(d) == result[i].offset && getBE32(d + 4) == result[i].length &&
                         getBE32(d + 8) <= result[i].length;
                result[i].actualLength = getBE32(d + 8);
                result[i].status = getBEI32(d + 12);
                total += result[i].actualLength;
            }
            if (!layout) {
                fatal("iso packet descriptors do not match the request's offsets and lengths");
                break;
            }
            // The data was read by the header's count but is shared out by the descriptors'
            // counts. Equal totals keep the copy below from reading past the end of data.
            if (total != actual) {
                fatal(format("total length of iso packets %lld not equal to actual length of buffer %d",
                             static_cast<long long>(total), actual));
                break;
            }
        }
        // The results are written under the mutex because wait() tests done under it; a thread
        // that sees done also sees the fields set here.
        std::lock_guard<std::mutex> lock(mutex);
        ++replies;
        urb->status = status;
        urb->actualLength = actual;
        urb->replyStartFrame = getBEI32(h + 28);
        urb->errorCount = getBEI32(h + 36);
        if (iso && in) {
            // Packed data back to each packet's offset, as the kernel re-pads it.
            urb->inData.assign(size_t(urb->transferBufferLength), 0);
            size_t position = 0;
            // Two packets of length 100 at offsets 0 and 100 that received 60 and 40 bytes arrive
            // as 100 packed bytes. Bytes 0 to 59 go to offset 0 and bytes 60 to 99 to offset 100,
            // with zeros in the gaps. The request's own packets must lie within
            // transferBufferLength.
            for (const Urb::Packet& p : result) {
                if (p.actualLength == 0)
                    continue;
                std::memcpy(urb->inData.data() + p.offset, data.data() + position, p.actualLength);
                position += p.actualLength;
            }
        } else {
            urb->inData = std::move(data);
        }
        urb->packets = result;
        urb->reply = std::move(raw);
        urb->done = true;
        changed.notify_all();
    }
    shutdown(fd, SHUT_RDWR);
    // Cleared before the waiting URBs are given back. submit() registers its URB first and tests
    // this flag afterwards, so it either sees the flag down and finishes the URB itself, or its
    // entry is already there for giveBackAll().
    isConnected = false;
    giveBackAll(statusShutdown);
    owner.deviceGone(this, std::string());
}

VhciStandIn::UrbPtr VhciStandIn::Device::submit(const Urb& request)
{
    auto urb = std::make_shared<Urb>(request);
    // The counter is shared by the devices of one hub, so the numbers one device sees may have
    // gaps. The first number is 1.
    urb->seqnum = ++counter;
    std::vector<uint8_t> bytes(headerSize, 0);
    uint8_t* h = bytes.data();
    putBE32(h, cmdSubmit);
    putBE32(h + 4, urb->seqnum);
    putBE32(h + 8, devid);
    putBE32(h + 12, urb->direction);
    putBE32(h + 16, urb->ep);
    // The kernel marks every IN transfer this way.
    putBE32(h + 20, urb->transferFlags | (urb->direction == 1 ? 0x200u : 0u));
    putBEI32(h + 24, urb->transferBufferLength);
    putBEI32(h + 28, urb->startFrame);
    putBEI32(h + 32, int32_t(urb->packets.size()));
    putBEI32(h + 36, urb->interval);
    std::memcpy(h + 40, urb->setup, 8);
    if (urb->direction == 0 && urb->transferBufferLength > 0) {
        // The payload is padded with zeros or cut to transferBufferLength, so the bytes on the
        // wire always match the length in the header.
        std::vector<uint8_t> out = urb->outData;
        out.resize(size_t(urb->transferBufferLength), 0);
        bytes.insert(bytes.end(), out.begin(), out.end());
    }
    for (const Urb::Packet& p : urb->packets) {
        uint8_t d[16] = {};
        putBE32(d, p.offset);
        putBE32(d + 4, p.length);
        bytes.insert(bytes.end(), d, d + 16);
    }
    {
        // Registered before sending, because the reply can arrive before sendAll() returns and the
        // reader treats an unknown seqnum as fatal.
        std::lock_guard<std::mutex> lock(mutex);
        waiting[urb->seqnum] = urb;
    }
    bool sent = false;
    {
        // One command goes out whole under writeMutex. It is separate from mutex so that a send
        // blocked on a full socket does not stop the reader from handling replies.
        std::lock_guard<std::mutex> lock(writeMutex);
        sent = isConnected && sendAll(fd, bytes.data(), bytes.size());
    }
    if (!sent) {
        std::lock_guard<std::mutex> lock(mutex);
        waiting.erase(urb->seqnum);
        urb->done = true;
        urb->status = statusShutdown;
        changed.notify_all();
    }
    return urb;
}

// The URB must come from this Device, since done is guarded by this Device's mutex. Returns false
// if the limit passes first.
bool VhciStandIn::Device::wait(const UrbPtr& urb, std::chrono::milliseconds limit)
{
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, limit, [&] { return urb->done; });
}

uint32_t VhciStandIn::Device::unlink(const UrbPtr& urb)
{
    const uint32_t seqnum = ++counter;
    uint8_t h[headerSize] = {};
    putBE32(h, cmdUnlink);
    putBE32(h + 4, seqnum);
    putBE32(h + 8, devid);
    // Names the URB to cancel; the command's own number is at offset 4. The result of the send is
    // not reported, and the URB stays in waiting until a reply or the end of the connection
    // settles it.
    putBE32(h + 20, urb->seqnum);
    {
        std::lock_guard<std::mutex> lock(mutex);
        unlinksSent[seqnum] = urb->seqnum;
    }
    std::lock_guard<std::mutex> lock(writeMutex);
    if (isConnected)
        sendAll(fd, h, sizeof h);
    return seqnum;
}

// Can take up to a second longer than limit, to let the unlink be answered. If nothing comes even
// then, the URB is returned with done still false.
VhciStandIn::UrbPtr VhciStandIn::Device::transfer(const Urb& request, std::chrono::milliseconds limit)
{
    UrbPtr urb = submit(request);
    if (!wait(urb, limit)) {
        unlink(urb);
        wait(urb, std::chrono::seconds(1));
    }
    return urb;
}

bool VhciStandIn::Device::sendRaw(const std::vector<uint8_t>& bytes)
{
    std::lock_guard<std::mutex> lock(writeMutex);
    return isConnected && sendAll(fd, bytes.data(), bytes.size());
}

bool VhciStandIn::Device::waitDisconnected(std::chrono::milliseconds limit)
{
    std::unique_lock<std::mutex> lock(mutex);
    // The reader clears isConnected and then notifies under this mutex in giveBackAll(), so a
    // waiter cannot miss the change.
    return changed.wait_for(lock, limit, [&] { return !isConnected; });
}

std::vector<std::string> VhciStandIn::Device::notes() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return noteLines;
}

size_t VhciStandIn::Device::replyCount() const
{
    std::lock_guard<std::mutex> lock(mutex);
    // Counts every RET_UNLINK, matched or not, but only those RET_SUBMITs that passed all the
    // checks.
    return replies;
}

size_t VhciStandIn::Device::outstanding() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return waiting.size();
}

// Runs the requests one after another and returns early when a required one fails, leaving ok
// false and the steps so far for the test to read. Failed string requests do not stop it.
VhciStandIn::Device::Enumeration VhciStandIn::Device::enumerate()
{
    Enumeration e;
    auto step = [&](const char* what, const Urb& request) {
        UrbPtr u = transfer(request);
        e.steps.push_back(format("%s -> %d, %d bytes", what, u->status, u->actualLength));
        return u;
    };
    auto getDescriptor = [&](const char* what, uint8_t type, uint8_t index, uint16_t language, uint16_t length) {
        // The descriptor type goes in the high byte of the value and the index in the low byte:
        // type 3, index 2 gives 0x0302.
        return step(what, controlUrb(0x80, 6, uint16_t(type << 8 | index), language, length));
    };

    // The first look at the device: the kernel reads only the start of the
    // device descriptor (8 bytes on SuperSpeed, 64 before) to learn ep0's size.
    UrbPtr first = superSpeed ? getDescriptor("device 8", 1, 0, 0, 8) : getDescriptor("device 64", 1, 0, 0, 64);
    if (first->status != 0 || first->actualLength < 8)
        return e;
    if (superSpeed && step("SET_ISOCH_DELAY", controlUrb(0x00, 0x31, 0x28, 0, 0))->status != 0)
        return e;
    UrbPtr device = getDescriptor("device 18", 1, 0, 0, 18);
    if (device->status != 0 || device->actualLength != 18)
        return e;
    e.deviceDescriptor = device->inData;
    if (superSpeed) {
        UrbPtr bos = getDescriptor("BOS 5", 15, 0, 0, 5);
        if (bos->status != 0 || bos->actualLength != 5)
            return e;
        // The first 5 bytes hold the total length at offset 2, which sets the size of this second
        // read. The configuration below is read in the same two steps, starting with 9 bytes.
        if (getDescriptor("BOS", 15, 0, 0, getU16(bos->inData.data() + 2))->status != 0)
            return e;
    }
    UrbPtr head = getDescriptor("config 9", 2, 0, 0, 9);
    if (head->status != 0 || head->actualLength != 9)
        return e;
    UrbPtr config = getDescriptor("config", 2, 0, 0, getU16(head->inData.data() + 2));
    if (config->status != 0)
        return e;
    e.configuration = config->inData;
    UrbPtr languages = getDescriptor("string 0", 3, 0, 0, 255);
    if (languages->status == 0) {
        // Bytes 15, 14 and 16 are the string indexes of product, manufacturer and serial number.
        // They exist because the descriptor was checked to be 18 bytes long. Index 0 means the
        // device has no such string.
        for (uint8_t index : {e.deviceDescriptor[15], e.deviceDescriptor[14], e.deviceDescriptor[16]}) {
            if (index == 0)
                continue;
            UrbPtr s = getDescriptor("string", 3, index, 0x0409, 255);
            std::string text;
            // Skips the length and type bytes, then keeps the low byte of each UTF-16LE unit: 06
            // 03 41 00 42 00 becomes "AB". The bound i + 1 drops an odd last byte, and a failed
            // request gives an empty string.
            for (int32_t i = 2; s->status == 0 && i + 1 < s->actualLength; i += 2)
                text.push_back(char(s->inData[size_t(i)]));
            e.strings[index] = text;
        }
    }
    // Byte 5 of the configuration descriptor is the value that selects it; a reply too short to be
    // a full 9-byte descriptor falls back to 1.
    const uint8_t value = e.configuration.size() >= 9 ? e.configuration[5] : 1;
    e.ok = step("SET_CONFIGURATION", controlUrb(0x00, 9, value, 0, 0))->status == 0;
    return e;
}
