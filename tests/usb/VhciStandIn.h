#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "usb/KernelPlatform.h"

// The kernel's USB/IP virtual host controller, in process, for tests.
//
// It lays out the sysfs files under a root directory (status files in the
// kernel's own text), takes attach and detach writes as the kernel does (same
// parsing, same errors; the socket is taken over while the attach write
// runs, as the kernel looks the descriptor up in the writing process), and
// plays the kernel's side of USB/IP on every attached socket: the requests
// of enumeration, bulk, interrupt and isochronous transfers and unlinks, with
// one sequence counter per hub. Every reply is checked as the real kernel
// checks it; a reply the kernel would answer with a device reset is recorded
// in kernelErrors() and drops the device, as the kernel would.
class VhciStandIn {
public:
    enum class Layout {
        current,   // 4.13 and later: vhci_hcd.0, hs and ss hubs, status.N per controller
        old,       // before: vhci_hcd, one hub, no hub column
    };
    struct Options {
        Layout layout = Layout::current;
        int controllers = 1;
        int portsPerHub = 8;
    };

    static constexpr int portFree = 4;
    static constexpr int portUsed = 6;

    explicit VhciStandIn(const std::string& root, Options options);
    explicit VhciStandIn(const std::string& root) : VhciStandIn(root, Options()) {}
    ~VhciStandIn();
    VhciStandIn(const VhciStandIn&) = delete;
    VhciStandIn& operator=(const VhciStandIn&) = delete;

    // The platform to give the driver: reads go to the files under root,
    // writes to attach and detach come here.
    KernelPlatform& platform() { return kernelPlatform; }
    const std::string& directory() const { return vhciDirectory; }

    // One transfer as the kernel submits it, and what became of it.
    struct Urb {
        uint32_t direction = 1;       // 1 in, 0 out
        uint32_t ep = 0;
        uint32_t transferFlags = 0;
        int32_t transferBufferLength = 0;
        int32_t startFrame = 0;
        int32_t interval = 0;
        uint8_t setup[8] = {};
        std::vector<uint8_t> outData;
        struct Packet {
            uint32_t offset = 0;
            uint32_t length = 0;
            uint32_t actualLength = 0;
            int32_t status = 0;
        };
        std::vector<Packet> packets;  // isochronous when not empty

        // Filled in by the stand-in.
        uint32_t seqnum = 0;
        bool done = false;
        bool unlinked = false;        // given back by a RET_UNLINK
        int32_t status = 0;
        int32_t actualLength = 0;
        int32_t errorCount = 0;
        int32_t replyStartFrame = 0;
        std::vector<uint8_t> inData;  // the transfer buffer as the kernel would see it
        std::vector<uint8_t> reply;   // the reply's bytes as they arrived
    };
    using UrbPtr = std::shared_ptr<Urb>;

    // Control request helpers.
    static Urb controlUrb(uint8_t requestType, uint8_t request, uint16_t value, uint16_t index, uint16_t length);

    // The kernel's side of one attached device.
    class Device {
    public:
        Device(VhciStandIn& owner, int fd, int port, bool superSpeed, uint32_t devid, uint32_t speed);
        ~Device();

        const int port;          // as the status file shows it
        const bool superSpeed;
        const uint32_t devid;
        const uint32_t speed;

        // Sends a CMD_SUBMIT with the hub's next seqnum. The result is
        // filled in when the reply comes; a submit on a dead socket comes
        // back done with status -108.
        UrbPtr submit(const Urb& urb);
        bool wait(const UrbPtr& urb, std::chrono::milliseconds limit = std::chrono::seconds(5));
        // Submits, waits and unlinks on time-out, the way the kernel's own
        // control and bulk messages do.
        UrbPtr transfer(const Urb& urb, std::chrono::milliseconds limit = std::chrono::seconds(5));
        // Sends a CMD_UNLINK for a submitted URB (its own seqnum from the
        // same counter); returns that seqnum.
        uint32_t unlink(const UrbPtr& urb);

        // What enumeration learnt.
        struct Enumeration {
            bool ok = false;
            std::vector<uint8_t> deviceDescriptor;
            std::vector<uint8_t> configuration;
            std::map<uint8_t, std::string> strings;
            std::vector<std::string> steps;   // one line per request
        };
        // The requests the kernel sends after an attach, in its order, ending
        // with SET_CONFIGURATION of the first configuration.
        Enumeration enumerate();

        bool connected() const { return isConnected; }
        bool waitDisconnected(std::chrono::milliseconds limit = std::chrono::seconds(5));
        // Replies that found no URB among those still waiting (tolerated
        // RET_UNLINKs) and the raw bytes of every reply.
        std::vector<std::string> notes() const;
        size_t replyCount() const;
        size_t outstanding() const;

        // Sends raw bytes as if the kernel had (for malformed commands).
        bool sendRaw(const std::vector<uint8_t>& bytes);

    private:
        friend class VhciStandIn;
        void readerRoutine();
        bool fatal(const std::string& text);
        bool readAll(uint8_t* buffer, size_t length);
        void giveBackAll(int32_t status);

        VhciStandIn& owner;
        const int fd;
        std::atomic<uint32_t>& counter;
        std::thread reader;
        std::atomic<bool> isConnected{true};
        std::mutex writeMutex;
        mutable std::mutex mutex;
        std::condition_variable changed;
        std::map<uint32_t, UrbPtr> waiting;          // seqnum -> URB the kernel waits for
        std::map<uint32_t, uint32_t> unlinksSent;    // CMD_UNLINK seqnum -> its URB's seqnum
        std::vector<std::string> noteLines;
        size_t replies = 0;
    };
    using DevicePtr = std::shared_ptr<Device>;

    // The device on a port (as the status file numbers it), null when free.
    DevicePtr deviceAt(int port);
    // Waits for a device on the port.
    DevicePtr waitForDevice(int port, std::chrono::milliseconds limit = std::chrono::seconds(5));
    std::vector<int> usedPorts();
    bool waitPortFree(int port, std::chrono::milliseconds limit = std::chrono::seconds(5));

    // Every write to attach and detach, with the error the kernel gave (0 = taken).
    struct Write {
        std::string file;   // "attach" or "detach"
        std::string text;
        int error = 0;
    };
    std::vector<Write> writes();

    // The next detach write naming this port fails with error, and the
    // device stays attached.
    void failDetach(int port, int error);

    // Replies the real kernel would have answered by resetting the device.
    std::vector<std::string> kernelErrors();

    // The text of status file n (0 = "status"), as a read gives it.
    std::string statusText(int file);

private:
    class Platform : public KernelPlatform {
    public:
        Platform(VhciStandIn& owner_, const std::string& root) : KernelPlatform(root), owner(owner_) {}
        FileResult writeFile(const std::string& file, const char* text, size_t length) override;

    private:
        VhciStandIn& owner;
    };

    struct Port {
        DevicePtr device;
        uint32_t speed = 0;
        uint32_t devid = 0;
        uint32_t sockfd = 0;
    };

    // Called with mutex held.
    int attachLocked(const std::string& text);
    int detachLocked(const std::string& text);
    void deviceGone(Device* device, const std::string& error);
    void writeStatusFilesLocked();
    std::string statusTextLocked(int controller);
    int portNumber(int controller, bool super, int rhport) const;
    std::atomic<uint32_t>& counterFor(int controller, bool super);

    const Options options;
    const std::string root;
    std::string vhciDirectory;
    Platform kernelPlatform;
    std::mutex mutex;
    std::condition_variable changed;
    std::map<int, Port> ports;                 // by status-file port number
    std::vector<DevicePtr> allDevices;         // joined at the end
    std::vector<Write> writeLog;
    std::map<int, int> detachFailures;
    std::vector<std::string> errors;
    std::vector<std::unique_ptr<std::atomic<uint32_t>>> counters;   // one per hub
};
