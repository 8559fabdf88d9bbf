// vhci_smoke - runs inside the test VM (tests/vm/run-in-vm) and checks the
// kernel's USB/IP virtual host controller end to end:
//  1. the status files are there, in the layout the driver parses, all free;
//  2. a fake device attached over a socketpair is enumerated by the kernel
//     (we answer its USB/IP requests) and shows up in sysfs with the right
//     ids and speed, for full, high and SuperSpeed;
//  3. after a detach the kernel closes its socket end and frees the port.
// Prints "ok -" / "not ok -" lines, then "N passed, N failed"; exit status 0
// only when everything passed.

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

const std::string kVhci = "/sys/devices/platform/vhci_hcd.0";
// Compared with the whole first line of each status file, so the spacing between the column names
// counts too.
const std::string kHeader = "hub port sta spd dev      sockfd local_busid";
// The status column prints this value as 004; readStatusFiles parses it as decimal.
constexpr int kPortFree = 4;
constexpr int kPortUsed = 6;

// Plain ints are enough, because check runs only on the main thread; FakeDevice's thread reports
// through its own atomics and request log.
int passed = 0;
int failed = 0;

// Prints one result line and counts it. The flush pushes each result out at once, so the lines so
// far survive if a later step hangs.
__attribute__((format(printf, 2, 3))) void check(bool ok, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    std::printf("%s", ok ? "ok - " : "not ok - ");
    std::vprintf(fmt, ap);
    std::printf("\n");
    va_end(ap);
    std::fflush(stdout);
    (ok ? passed : failed)++;
}

// Seconds on a monotonic clock, so setting the wall clock cannot upset a timeout. Only differences
// between two calls mean anything.
double now()
{
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// Returns false, with out untouched, when the file cannot be opened. An empty file counts as
// success and gives an empty string.
bool readFile(const std::string& path, std::string& out)
{
    std::ifstream in(path);
    if (!in)
        return false;
    std::ostringstream s;
    s << in.rdbuf();
    out = s.str();
    return true;
}

// Drops trailing newlines and spaces, so "480\n" compares equal to "480". A missing attribute
// reads as "", which makes a comparison with an expected value fail rather than stop the run.
std::string readAttr(const std::string& path)
{
    std::string s;
    if (!readFile(path, s))
        return "";
    while (!s.empty() && (s.back() == '\n' || s.back() == ' '))
        s.pop_back();
    return s;
}

// Returns 0 or a negative errno. The text goes out in a single write, since a sysfs attribute
// takes each write as a complete command; a short write is reported as -EIO.
int writeFile(const std::string& path, const std::string& text)
{
    int fd = open(path.c_str(), O_WRONLY);
    if (fd < 0)
        return -errno;
    ssize_t n = write(fd, text.data(), text.size());
    // Taken before close, which may change errno.
    int err = n < 0 ? -errno : (static_cast<size_t>(n) == text.size() ? 0 : -EIO);
    close(fd);
    return err;
}

// ---- the status files ----

struct PortLine {
    std::string hub; // "hs" or "ss"
    int port = -1;
    int status = -1;
    int speed = -1;
    // Shown in hex here, though attachCase writes it in decimal: 65538 on the attach line reads
    // back as 00010002.
    unsigned devid = 0;
    unsigned sockfd = 0;
    std::string busid;
    std::string raw; // the line as the kernel wrote it
};

struct StatusFile {
    std::string path;
    std::string header;
    std::vector<PortLine> ports;
    // Lines that did not scan as seven columns; they are counted here and left out of ports.
    int malformed = 0;
};

// Reads status, status.1, status.2 and so on, stopping at the first that cannot be opened. Each
// call reads afresh, so polling callers see the current state; an empty result means even the
// first file is missing.
std::vector<StatusFile> readStatusFiles()
{
    std::vector<StatusFile> files;
    for (int i = 0;; i++) {
        StatusFile f;
        f.path = kVhci + (i == 0 ? "/status" : "/status." + std::to_string(i));
        std::string text;
        if (!readFile(f.path, text))
            break;
        std::istringstream lines(text);
        std::getline(lines, f.header);
        std::string line;
        while (std::getline(lines, line)) {
            PortLine p;
            // The scan widths 7 and 31 leave room for the terminating NUL in these buffers.
            char hub[8], busid[32];
            // %d reads zero-padded columns as decimal, so 0008 is port 8, where %i would take the
            // leading zero for octal.
            if (std::sscanf(line.c_str(), "%7s %d %d %d %x %u %31s", hub, &p.port, &p.status, &p.speed, &p.devid,
                            &p.sockfd, busid) != 7) {
                f.malformed++;
                continue;
            }
            p.hub = hub;
            p.busid = busid;
            p.raw = line;
            f.ports.push_back(p);
        }
        files.push_back(f);
    }
    return files;
}

// Port numbers run on across the files, so the number alone identifies a line. When it is not
// found, out keeps its old contents.
bool findPort(int port, PortLine& out)
{
    for (const auto& f : readStatusFiles())
        for (const auto& p : f.ports)
            if (p.port == port) {
                out = p;
                return true;
            }
    return false;
}

// The first free port of a hub kind, searched the way the driver does it.
int firstFreePort(const std::string& hub)
{
    for (const auto& f : readStatusFiles())
        for (const auto& p : f.ports)
            if (p.hub == hub && p.status == kPortFree)
                return p.port;
    return -1;
}

// Must run before the first attach, since it expects every port to be free. Without a first status
// file it records that one failure and skips the other checks.
void checkStatusFiles()
{
    std::printf("# status files of %s\n", kVhci.c_str());
    std::string first;
    check(readFile(kVhci + "/status", first), "%s/status exists", kVhci.c_str());
    std::printf("%s", first.c_str());
    auto files = readStatusFiles();
    if (files.empty())
        return;
    std::string second;
    if (files.size() > 1 && readFile(files[1].path, second)) {
        std::istringstream in(second);
        std::string line;
        std::printf("# %s, first lines:\n", files[1].path.c_str());
        for (int i = 0; i < 3 && std::getline(in, line); i++)
            std::printf("%s\n", line.c_str());
    }

    // Doubles as the port number expected next: if the first file lists 16 ports, the second has
    // to start at port 16.
    int total = 0;
    bool headers = true, counts = true, allFree = true, numbering = true, wellFormed = true;
    // The first file's line counts are the reference that the other files must match.
    size_t hs0 = 0, ss0 = 0;
    for (size_t i = 0; i < files.size(); i++) {
        const auto& f = files[i];
        size_t hs = 0, ss = 0;
        headers = headers && f.header == kHeader;
        wellFormed = wellFormed && f.malformed == 0;
        for (const auto& p : f.ports) {
            (p.hub == "hs" ? hs : ss)++;
            allFree = allFree && p.status == kPortFree && p.busid == "0-0";
            numbering = numbering && p.port == total; // ports run on across the files
            total++;
        }
        if (i == 0) {
            hs0 = hs;
            ss0 = ss;
        }
        counts = counts && hs == hs0 && ss == ss0 && hs > 0 && ss > 0;
    }
    std::string nports = readAttr(kVhci + "/nports");
    std::printf("# %zu status files, %zu hs + %zu ss lines each, %d ports, nports %s\n", files.size(), hs0, ss0, total,
                nports.c_str());
    check(headers, "every status file starts with the header \"%s\"", kHeader.c_str());
    check(wellFormed, "every further line has the seven columns hub port sta spd dev sockfd local_busid");
    check(counts, "every status file has the same number of hs and ss lines");
    check(numbering, "port numbers count up from 0 across the files");
    // Compared as text, so an unreadable nports, which comes back as "", fails here.
    check(std::to_string(total) == nports, "the files list nports (%s) ports", nports.c_str());
    check(allFree, "every port is free (status 004, bus id 0-0) before any attach");
}

// ---- the fake device ----

constexpr size_t kHdr = 48;
enum : uint32_t { CMD_SUBMIT = 1, CMD_UNLINK = 2, RET_SUBMIT = 3, RET_UNLINK = 4 };
const uint16_t kVendor = 0x1209, kProduct = 0x0001;
// Indexed by USB string index. Slot 0 is null because index 0 asks for the language list, which
// control answers separately; the device descriptor refers to 1, 2 and 3.
const char* const kStrings[] = {nullptr, "Quillbridge tests", "VM smoke device", "S0001"};

// USB/IP header fields are big-endian. memcpy avoids an unaligned load from the byte buffer.
uint32_t get32(const uint8_t* p)
{
    uint32_t v;
    std::memcpy(&v, p, 4);
    return ntohl(v);
}
void put32(uint8_t* p, uint32_t v)
{
    v = htonl(v);
    std::memcpy(p, &v, 4);
}
// Setup packet fields are little-endian, unlike the header around them: bytes 09 12 give 0x1209.
uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

// A stream socket may hand over less than asked for, so this loops until n bytes are in. False
// means end of stream or an error, and a partial read is then of no use.
bool readFull(int fd, uint8_t* buf, size_t n)
{
    size_t got = 0;
    while (got < n) {
        ssize_t r = read(fd, buf + got, n - got);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return false;
        got += static_cast<size_t>(r);
    }
    return true;
}

// Serves the kernel's side of one attached device. It runs on its own thread
// and does nothing but socket I/O: sysfs reads of the device can wait on the
// device lock, which the kernel holds while it waits for our answers.
class FakeDevice {
public:
    // Takes ownership of fd; the destructor closes it.
    FakeDevice(int fd, bool super) : fd_(fd), super_(super) {}
    ~FakeDevice()
    {
        // shutdown wakes a read blocked in serve, without which join could wait forever. The
        // descriptor is closed only after the join, so the thread never touches a number that has
        // been reused.
        if (thread_.joinable()) {
            shutdown(fd_, SHUT_RDWR);
            thread_.join();
        }
        close(fd_);
    }
    // The thread captures this, so the object must stay in place until the destructor has joined
    // it.
    void start() { thread_ = std::thread([this] { serve(); }); }
    // Polls until serve has left its loop or secs have passed, and returns which of the two it
    // was.
    bool waitClosed(double secs)
    {
        double end = now() + secs;
        while (!closed_ && now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        return closed_;
    }
    // Returns a copy made under the lock, so the caller can print it while the thread keeps adding
    // entries.
    std::vector<std::string> requests()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return requests_;
    }
    // Stays -1 until a SET_CONFIGURATION arrives, then holds the value it carried.
    std::atomic<int> setConfiguration{-1};
    std::atomic<int> protocolErrors{0};
    // 0 means no request yet; serve sets it once, for the first header.
    std::atomic<double> firstRequestAt{0};

private:
    // The format indices are 2 and 3 because the implicit this counts as argument 1.
    void note(const char* fmt, ...) __attribute__((format(printf, 2, 3)))
    {
        // Longer entries are cut to 159 characters.
        char buf[160];
        va_list ap;
        va_start(ap, fmt);
        std::vsnprintf(buf, sizeof buf, fmt, ap);
        va_end(ap);
        std::lock_guard<std::mutex> lock(mutex_);
        requests_.push_back(buf);
    }

    // Builds header and payload in one buffer and sends them together. Header fields not set here
    // stay zero.
    void reply(uint32_t cmd, uint32_t seq, int32_t status, const uint8_t* data, uint32_t len)
    {
        std::vector<uint8_t> out(kHdr + len, 0);
        put32(&out[0], cmd);
        put32(&out[4], seq);
        put32(&out[20], static_cast<uint32_t>(status));
        // Only RET_SUBMIT carries an actual length at offset 24.
        if (cmd == RET_SUBMIT)
            put32(&out[24], len);
        // With no payload, out ends at kHdr, so out[kHdr] would be out of range.
        if (len)
            std::memcpy(&out[kHdr], data, len);
        // MSG_NOSIGNAL turns a write to a closed socket into an error; otherwise SIGPIPE would end
        // the whole test.
        if (send(fd_, out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size()))
            protocolErrors++;
    }

    // One control request; returns the status and fills data.
    int32_t control(const uint8_t* setup, std::vector<uint8_t>& data)
    {
        const uint8_t type = setup[0], req = setup[1];
        const uint16_t value = le16(setup + 2), length = le16(setup + 6);
        // The total length byte must match the array: 9 + 9 = 18. The bos array below follows the
        // same rule with 5 + 7 + 10 = 22.
        static const uint8_t config[] = {
            9, 2, 18, 0, 1, 1, 0, 0x80, 50, // one configuration (value 1), 18 bytes in all
            9, 4, 0, 0, 0, 0xff, 0, 0, 0,   // one vendor-specific interface, no endpoints
        };
        static const uint8_t bos[] = {
            5, 15, 22, 0, 2,                             // BOS with two capabilities
            7, 16, 2, 0x02, 0, 0, 0,                     // USB 2.0 extension
            10, 16, 3, 0, 0x0e, 0, 1, 0x0a, 0xff, 0x07, // SuperSpeed capability
        };
        data.clear();
        if (type == 0x80 && req == 6) { // GET_DESCRIPTOR
            // The high byte is the descriptor type and the low byte its index: 0x0302 asks for
            // string 2, the product name.
            const uint8_t kind = value >> 8, index = value & 0xff;
            if (kind == 1) {
                // The last four bytes are the string indices for manufacturer, product and serial
                // number, then the number of configurations.
                data = {18, 1, 0x00, static_cast<uint8_t>(super_ ? 3 : 2), 0, 0, 0,
                        static_cast<uint8_t>(super_ ? 9 : 64), // ep0 size (2^9 for SuperSpeed)
                        kVendor & 0xff, kVendor >> 8, kProduct & 0xff, kProduct >> 8, 0x00, 0x01, 1, 2, 3, 1};
            } else if (kind == 2 && index == 0) {
                data.assign(config, config + sizeof config);
            } else if (kind == 15 && super_) {
                data.assign(bos, bos + sizeof bos);
            } else if (kind == 3 && index == 0) {
                data = {4, 3, 0x09, 0x04}; // English (US)
            } else if (kind == 3 && index < 4) {
                const char* s = kStrings[index];
                // Two header bytes plus two per character, so "S0001" takes 12. The loop below
                // widens ASCII to UTF-16LE by adding a zero byte to each character.
                data.push_back(static_cast<uint8_t>(2 + 2 * std::strlen(s)));
                data.push_back(3);
                for (; *s; s++) {
                    data.push_back(static_cast<uint8_t>(*s));
                    data.push_back(0);
                }
            } else {
                return -32; // stall: e.g. the device qualifier of a full-speed device
            }
            // The host may ask for less than the whole descriptor: a 9-byte request for the
            // configuration gets the first 9 of its 18 bytes.
            if (data.size() > length)
                data.resize(length);
            return 0;
        }
        if (type == 0x00 && req == 9) { // SET_CONFIGURATION
            setConfiguration = value;
            return 0;
        }
        if (type == 0x00 && (req == 0x30 || req == 0x31)) // SET_SEL, SET_ISOCH_DELAY
            return 0;
        if (type == 0x80 && req == 0) { // GET_STATUS
            data = {0, 0};
            if (data.size() > length)
                data.resize(length);
            return 0;
        }
        // -32 is -EPIPE, which USB/IP uses for a stalled endpoint; requests not handled above end
        // here.
        return -32;
    }

    // Thread body: reads one header, answers it, then reads the next, so replies go out in request
    // order. It ends when the socket closes or at the first request it cannot follow.
    void serve()
    {
        uint8_t h[kHdr];
        std::vector<uint8_t> out(4096), data;
        while (readFull(fd_, h, kHdr)) {
            const uint32_t cmd = get32(h), seq = get32(h + 4), dir = get32(h + 12), ep = get32(h + 16);
            // Only this thread writes the value, so testing and then setting it is not a race.
            if (firstRequestAt == 0)
                firstRequestAt = now();
            // An unlink names its target's sequence number at offset 20. By the time it is read,
            // that request has been answered, so status 0 says there was nothing left to cancel.
            if (cmd == CMD_UNLINK) {
                note("CMD_UNLINK seq %u of seq %u", seq, get32(h + 20));
                reply(RET_UNLINK, seq, 0, nullptr, 0); // everything is answered at once
                continue;
            }
            if (cmd != CMD_SUBMIT) {
                note("unexpected command %u", cmd);
                protocolErrors++;
                break;
            }
            const uint32_t length = get32(h + 24), packets = get32(h + 32);
            // Both 0 and 0xffffffff occur as the packet count of a non-isochronous request.
            if (packets != 0 && packets != 0xffffffff) {
                note("isochronous request on ep %u", ep);
                protocolErrors++;
                break;
            }
            // The payload has to be read even though nothing uses it, or the next header would
            // start in the middle of it. More than the 4096 bytes of out counts as a protocol
            // error.
            if (dir == 0 && length > 0) { // OUT data follows the header
                if (length > out.size() || !readFull(fd_, out.data(), length)) {
                    protocolErrors++;
                    break;
                }
            }
            // The 8-byte setup packet fills the end of the header, bytes 40 to 47.
            const uint8_t* setup = h + 40;
            // Endpoints other than 0 stall, matching the configuration descriptor, which declares
            // none.
            int32_t status = -32;
            data.clear();
            if (ep == 0)
                status = control(setup, data);
            // A reply carries data only for IN requests, and never more than the host asked for.
            if (dir == 0 || data.size() > length)
                data.resize(dir == 0 ? 0 : length);
            // Logged before the reply goes out, so the entry is there by the time the kernel acts
            // on the answer.
            note("seq %u ep %u %s len %u setup %02x %02x %04x %04x %04x -> %d, %zu bytes", seq, ep,
                 dir ? "in " : "out", length, setup[0], setup[1], le16(setup + 2), le16(setup + 4), le16(setup + 6),
                 status, data.size());
            reply(RET_SUBMIT, seq, status, data.data(), static_cast<uint32_t>(data.size()));
        }
        // Reached on every way out of the loop, by end of stream as well as by a break.
        closed_ = true;
    }

    int fd_;
    bool super_;
    std::thread thread_;
    std::atomic<bool> closed_{false};
    // Guards requests_ only; the other values shared between the threads are atomics.
    std::mutex mutex_;
    std::vector<std::string> requests_;
};

struct AttachCase {
    const char* name;
    const char* hub;
    unsigned speedCode; // the kernel's enum usb_device_speed
    // Text of the sysfs speed attribute, in Mbit/s.
    const char* sysfsSpeed;
};

// Takes one speed through attach, enumeration, the sysfs checks and detach. sv[0] goes to the
// kernel and sv[1] to the FakeDevice, whose destructor stops the thread and closes that end on
// every return after it is built.
void attachCase(const AttachCase& c, unsigned devid)
{
    std::printf("# attach: %s\n", c.name);
    const int port = firstFreePort(c.hub);
    check(port >= 0, "%s: a free %s port (%d)", c.name, c.hub, port);
    if (port < 0)
        return;
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) {
        check(false, "%s: socketpair: %s", c.name, std::strerror(errno));
        return;
    }
    // The kernel looks the descriptor up in the writing process, so the
    // process that writes the attach line must hold it; afterwards the kernel
    // keeps its own reference and ours can be closed.
    const std::string line = std::to_string(port) + " " + std::to_string(sv[0]) + " " + std::to_string(devid) + " " +
                             std::to_string(c.speedCode);
    // Started before the attach, so the kernel's first request already finds a reader.
    FakeDevice dev(sv[1], std::string(c.hub) == "ss");
    dev.start();
    const double t0 = now();
    int err = writeFile(kVhci + "/attach", line);
    // While our copy stayed open, the kernel's release would not end the stream and waitClosed
    // would time out. The number is still needed below, to compare with the sockfd column.
    close(sv[0]);
    check(err == 0, "%s: attach \"%s\" accepted (%s)", c.name, line.c_str(), err ? std::strerror(-err) : "ok");
    if (err)
        return;

    PortLine p;
    std::string dir;
    bool configured = false;
    // Waits for the port to be in use with a real bus id, then for configuration 1 and the
    // directory of its interface 0, named with the suffix ":1.0". Until both are there, the sysfs
    // checks below could come too early.
    while (!configured && now() - t0 < 20) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (!findPort(port, p) || p.status != kPortUsed || p.busid == "0-0")
            continue;
        dir = "/sys/bus/usb/devices/" + p.busid;
        configured = readAttr(dir + "/bConfigurationValue") == "1" && access((dir + ":1.0").c_str(), F_OK) == 0;
    }
    const double tConfigured = now();
    // Printed whether or not enumeration worked, as the log shows how far the kernel got.
    for (const auto& r : dev.requests())
        std::printf("  %s\n", r.c_str());
    check(configured, "%s: enumerated and configured within 20 s (bus id %s)", c.name, p.busid.c_str());
    if (configured) {
        std::printf("  attach -> first request %.3f s, -> configured %.3f s\n", dev.firstRequestAt - t0,
                    tConfigured - t0);
        char ids[16];
        std::snprintf(ids, sizeof ids, "%04x:%04x", kVendor, kProduct);
        const std::string got = readAttr(dir + "/idVendor") + ":" + readAttr(dir + "/idProduct");
        const std::string product = readAttr(dir + "/product"), speed = readAttr(dir + "/speed");
        std::printf("  status line: %s\n", p.raw.c_str());
        std::printf("  %s: %s \"%s\" speed %s\n", dir.c_str(), got.c_str(), product.c_str(), speed.c_str());
        check(got == ids && product == kStrings[2], "%s: ids %s and product string in sysfs", c.name, got.c_str());
        check(speed == c.sysfsSpeed, "%s: speed %s (want %s)", c.name, speed.c_str(), c.sysfsSpeed);
        // p still holds the line from the poll that found the device configured.
        check(p.hub == c.hub && p.speed == static_cast<int>(c.speedCode) && p.devid == devid &&
                  p.sockfd == static_cast<unsigned>(sv[0]),
              "%s: status line shows hub %s, speed %03u, devid %08x, sockfd %06d", c.name, c.hub, c.speedCode, devid,
              sv[0]);
        check(dev.setConfiguration == 1, "%s: SET_CONFIGURATION(1) reached the device", c.name);
    }
    check(dev.protocolErrors == 0, "%s: every request well formed and answered", c.name);

    const double t1 = now();
    // Done even after a failed enumeration, so that the port does not stay occupied for the next
    // case.
    err = writeFile(kVhci + "/detach", std::to_string(port));
    check(err == 0, "%s: detach \"%d\" accepted (%s)", c.name, port, err ? std::strerror(-err) : "ok");
    check(dev.waitClosed(10), "%s: the kernel closed its socket end (%.3f s)", c.name, now() - t1);
    bool freed = false;
    // The 10 s count from the detach, so time spent in waitClosed comes off them.
    while (!freed && now() - t1 < 10) {
        // dir is empty if no bus id ever appeared; then the status line alone decides.
        freed = findPort(port, p) && p.status == kPortFree && p.busid == "0-0" &&
                (dir.empty() || access(dir.c_str(), F_OK) != 0);
        if (!freed)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    check(freed, "%s: port %d free again and the device gone (%.3f s)", c.name, port, now() - t1);
}

} // namespace

int main()
{
    // Line buffering keeps output moving when stdout is a pipe or a file, which would otherwise be
    // buffered in blocks.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    const double t0 = now();
    checkStatusFiles();
    // If attach cannot be written, one failure with the reason stands in for all the cases.
    if (access((kVhci + "/attach").c_str(), W_OK) == 0) {
        static const AttachCase cases[] = {
            {"high speed", "hs", 3, "480"},
            {"full speed", "hs", 2, "12"},
            {"SuperSpeed", "ss", 5, "5000"},
        };
        // Goes up by one per case, so each device has its own id and a status line left from an
        // earlier case cannot pass the devid comparison.
        unsigned devid = 0x00010002;
        for (const auto& c : cases)
            attachCase(c, devid++);
    } else {
        check(false, "%s/attach is writable: %s", kVhci.c_str(), std::strerror(errno));
    }
    std::printf("# whole run %.2f s\n", now() - t0);
    std::printf("%d passed, %d failed\n", passed, failed);
    return failed ? 1 : 0;
}
