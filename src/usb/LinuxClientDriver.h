#pragma once

#include <sys/uio.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/BindAckLayout.h"
#include "core/WorkerThread.h"
#include "usb/ClientDriver.h"
#include "usb/KernelPlatform.h"
#include "usb/UsbIpCodec.h"
#include "usb/VhciPorts.h"

// The Linux kernel side of the driver. A device a server grants is attached
// to a free port of the USB/IP virtual host controller vhci_hcd: the driver
// connects a unix-domain socket to its own USB/IP listener and hands the
// kernel the connected end through sysfs. The kernel then speaks USB/IP on it;
// one reader thread per device turns its requests into product messages, and
// the driver transmit thread turns the servers' answers into USB/IP replies.
//
// The members live by concern: LinuxClientDriver.cpp starts and stops the
// driver and runs the transmit thread, binds and detaches; the listener, the
// readers and the pending table are in LinuxClientDriverRequests.cpp; the
// answers to the kernel in LinuxClientDriverAnswers.cpp; the controller's
// ports in VhciPorts.
class LinuxClientDriver : public ClientDriver {
public:
    // The listener's name in the abstract namespace: "usbip_local" with its
    // first character replaced by a NUL byte.
    static const std::string defaultListenName;

    // A null platform means the real kernel (KernelPlatform::system()).
    LinuxClientDriver(wxEvtHandler* bus, std::unique_ptr<ClientDriverHost> host, KernelPlatform* platform = nullptr);
    ~LinuxClientDriver() override;

    // The program's driver on its event bus and the real kernel.
    static ClientDriver* create(std::unique_ptr<ClientDriverHost> host);

    bool pendingRequestShape(uint16_t connectionId, uint32_t address, uint32_t tag, PendingShape& out) override;
    bool start() override;
    void stop() override;
    void handleSetDebugLevel(wxThreadEvent& event) override;

    // The abstract-namespace name the listener binds and bindDevice connects
    // to; set before start (tests run several drivers side by side).
    std::string listenName = defaultListenName;

    int getKernelMajor() const { return kernelMajor; }
    int getKernelMinor() const { return kernelMinor; }
    // 4.13 moved the controller to vhci_hcd.0 and gave it SuperSpeed ports.
    bool kernelHasSuperSpeedHub() const { return kernelMajor > 4 || (kernelMajor == 4 && kernelMinor >= 13); }

    // The transfer kind (usbip::kindBulk, kindInterrupt, kindIsochronous) of
    // an endpoint in the given configuration of a descriptor block (the
    // device descriptor followed by the configuration descriptors); -1 when
    // the block has no such configuration or endpoint.
    static int endpointTransferKind(const uint8_t* block, size_t size, uint32_t configuration, uint8_t endpoint);

    // Size of the descriptor block a bind ack carries, and where its parts sit.
    static constexpr size_t descriptorBlockSize = bindAckLayout::descriptorDataWidth;
    static constexpr size_t bindAckResultOffset = bindAckLayout::result;
    static constexpr size_t bindAckSpeedOffset = bindAckLayout::deviceSpeed;
    // The speed byte: 0 low, 1 full, 2 high; this and above is SuperSpeed,
    // which needs a SuperSpeed hub of the controller.
    static constexpr uint8_t bindAckSuperSpeed = 3;
    // The kernel's speed code (its enum usb_device_speed) for SuperSpeed;
    // the slower ones are the bind-ack speed plus one.
    static constexpr uint32_t kernelSuperSpeedCode = 5;
    static constexpr size_t bindAckDescriptorOffset = bindAckLayout::descriptorData;
    static constexpr size_t bindAckNameOffset = bindAckLayout::deviceName;

protected:
    // One device's USB/IP socket. The reader thread and whoever hands the
    // kernel its answers (the transmit thread, or a connection's reader
    // inline) write replies to it, each reply whole under writeMutex; the reader
    // closes it under the same lock, so nobody writes to a reused descriptor.
    struct DeviceSocket {
        explicit DeviceSocket(int fd_) : fd(fd_) {}
        int fd;
        std::mutex writeMutex;
        bool closed = false;   // guarded by writeMutex
    };

    struct DeviceRecord {
        uint32_t port = 0;
        std::vector<uint8_t> descriptors;
        uint32_t configuration = 1;
        std::unordered_map<uint8_t, uint8_t> endpointKinds;
    };

    // The kernel numbers requests per hub, so two devices may use the same
    // seqnum at once: a pending request is known by its device and seqnum.
    struct PendingKey {
        uint64_t device;
        uint32_t seqnum;
        bool operator==(const PendingKey& other) const { return device == other.device && seqnum == other.seqnum; }
    };
    struct PendingKeyHash {
        size_t operator()(const PendingKey& k) const
        {
            return std::hash<uint64_t>()(k.device * 0x9e3779b97f4a7c15ULL ^ k.seqnum);
        }
    };
    struct PendingUrb {
        usbip::PendingRequest request;
        std::shared_ptr<DeviceSocket> socket;
        // Kept only so that the kernel's unlink gets its answer: nothing was
        // sent to a server (unknown endpoint, no memory).
        bool local = false;
    };

    struct Reader {
        WorkerThread thread;
        std::shared_ptr<DeviceSocket> socket;
        std::atomic<bool> finished{false};
    };

    // The driver transmit thread and what it does per message.
    void driverTxThreadRoutine();
    // A USB answer put from outside the device readers (a connection's
    // reader) goes to the kernel on that thread when nothing waits before it:
    // one thread hand-off less a request. A reader answering a request of
    // its own queues it, so that it never blocks writing to the socket it
    // should be reading.
    bool takesAnswerInline(const uint8_t* message) const override;
    void handleAnswerInline(uint8_t* message, uint16_t connectionId) override;
    void handleBindAck(uint8_t* message, uint16_t connectionId);
    int bindDevice(uint8_t* message, uint16_t connectionId);
    void handleDeviceUnbindAckMsg(uint8_t* message, uint16_t connectionId);
    void handleConnectionClosed(uint16_t connectionId);
    void detachRecord(uint64_t key);

    // The controller's sysfs directory for this kernel; its ports are in
    // usb/VhciPorts.h.
    std::string vhciDirectory() const;

    // The listener and the readers.
    bool startUSBIPServer();
    void usbipServerThreadRoutine();
    void usbipRxThreadRoutine(Reader* reader);
    bool translateCmdSubmitToQuillbridge(const usbip::Command& command, const std::shared_ptr<DeviceSocket>& socket,
                                         uint64_t device, std::vector<uint8_t>& scratch);
    // The steps of a submit: its OUT data and isochronous descriptors (into
    // the message when there is one, else into scratch), then its record.
    bool receiveSubmitData(const usbip::Command& command, const usbip::SubmitExtent& extent, uint8_t* message, int fd,
                           std::vector<uint8_t>& scratch);
    void storePendingUrb(const usbip::Command& command, const usbip::SubmitExtent& extent, uint8_t* message,
                         const std::shared_ptr<DeviceSocket>& socket, uint64_t device,
                         const std::vector<uint8_t>& scratch);
    // The control part of a submit that never reaches a server: SET_ADDRESS
    // is answered here at once (the address is the kernel's business with its
    // own virtual port) and nothing is sent. False when the answer could not
    // be written.
    bool translateUSBIPCtrlRequestToQuillbridge(const usbip::Command& command, DeviceSocket& socket);
    void translateUnlinkSubmitToQuillbridge(const usbip::Command& command, const std::shared_ptr<DeviceSocket>& socket,
                                            uint64_t device);
    bool takePendingUrb(uint64_t device, uint32_t seqnum, PendingUrb& out);
    void dropPendingOfSocket(const DeviceSocket* socket);
    // Gives every request of the device still waiting for its server back
    // to the kernel as failed.
    void failPendingOfDevice(uint64_t device);
    int transferKindOf(uint64_t device, uint8_t endpoint);

    // Answers from the driver queue.
    void translateToUSBIP(uint8_t* message, uint16_t connectionId);
    void translateBulkIntCtlAckToUSBIP(const uint8_t* message, uint16_t connectionId, PendingUrb& urb);
    void translateClearHaltAckToUSBIP(const uint8_t* message, PendingUrb& urb);
    void translateIsoAckToUSBIP(const uint8_t* message, PendingUrb& urb);

    // How a reply went out.
    struct WriteOutcome {
        bool ok = true;
        bool inHeader = false;   // the failure hit the 48-byte header
        bool partial = false;    // some bytes of that part had gone out
        int error = 0;
    };
    // Writes every byte under the socket's lock; nothing when it is closed.
    static WriteOutcome writeReply(DeviceSocket& socket, const iovec* parts, int count);
    static bool deviceGone(int error);

    KernelPlatform* platform;
    WorkerThread usbipServerThread;
    std::list<std::unique_ptr<Reader>> usbipRxThreads;   // touched by the server thread until stop joins it
    int listenSocket = -1;
    std::atomic<bool> stopping{false};
    // Each bind waits until the listener has given its socket a reader: a
    // device nobody would read from is not attached. Binds run one at a time
    // on the transmit thread and only this process connects, so the n-th
    // connect is the n-th accept.
    bool waitForReader(uint64_t connectNumber);
    uint64_t ownConnects = 0;   // transmit thread only
    std::mutex acceptMutex;
    std::condition_variable acceptHandled;
    uint64_t acceptsHandled = 0;       // guarded by acceptMutex
    uint64_t lastAcceptWithoutReader = 0;
    int kernelMajor = 0;
    int kernelMinor = 0;
    std::mutex deviceRecordsMutex;
    std::mutex pendingUrbsMutex;
    std::unordered_map<PendingKey, PendingUrb, PendingKeyHash> pendingUrbs;
    std::unordered_map<uint64_t, DeviceRecord> deviceRecords;
};
