#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

#include <wx/event.h>
#include <wx/object.h>
#include <wx/string.h>

#include "core/OrderedHandoff.h"
#include "core/ThreadEvents.h"
#include "core/UsbAnswerSink.h"
#include "core/WorkerThread.h"

// The version a server gave in its hello, compared byte by byte.
struct ServerVersion {
    uint8_t major = 0;
    uint8_t minor = 0;
    uint8_t revision = 0;
};

// What the driver needs from the rest of the program: the server connections
// and a few application facts. The program gives one built on the
// application; tests give a fake.
class ClientDriverHost {
public:
    // Rewrites a message in place for the server version it goes to.
    using Retype = void (*)(uint8_t* message, const ServerVersion& version);

    virtual ~ClientDriverHost() = default;

    // Under the connection map lock: when the connection lives, applies retype
    // (when not null) with its server version and hands the message to the
    // connection's send queue, which then owns it. Returns false when there is
    // no such connection; the caller still owns the message then.
    virtual bool sendToConnection(uint16_t connectionId, uint8_t* message, Retype retype) = 0;

    // The application's switch that traces every driver message.
    virtual bool traceMessages() = 0;

    // For binding a local device to the server device behind a vhci_hcd port:
    // the connection's lookup text (empty when there is none), and the device's
    // ids and parent hub as the application's records hold them.
    struct DeviceFacts {
        wxString deviceSerial;
        uint16_t idVendor = 0;
        uint16_t idProduct = 0;
        uint32_t parentHubAddress = 0;
        uint8_t parentHubContainerID[16] = {};
        uint8_t parentHubContainerIDPrefix = 0;
        uint8_t parentHubPort = 0;
    };
    virtual wxString connectionLookupText(uint16_t connectionId) = 0;
    virtual bool lookupDeviceFacts(uint16_t connectionId, uint32_t address, DeviceFacts& out) = 0;
};

// The bridge between the server connections and the local USB stack,
// without the kernel side.
//
// Up: the per-device readers of the kernel side hand each request, with the
// id of the device's connection, to handleDriverRxMsg; a table by message
// type forwards it, retypes it for older servers, answers it locally or
// drops it.
// Down: the protocol handlers (USB answers, bind and unbind acks) and the
// driver itself put messages on the driver queue (driverTxPut); one consumer
// thread of the kernel side takes them (driverTxBlockingTake). The queue is
// an ordered hand-off: a USB answer put while nothing is queued and the
// consumer waits is handled at once on the putting thread instead
// (takesAnswerInline/handleAnswerInline), which stands in for the consumer
// meanwhile, so the messages are still handled one at a time in the order
// they were put.
//
// Whoever holds a message owns it: a handler forwards it, queues it or
// releases it.
class ClientDriver : public wxObject {
public:
    static constexpr size_t handlerCount = 255;     // message types 0..254
    static constexpr size_t addressSlots = 255;     // compact addresses 0..254
    static constexpr size_t firstAddressSlot = 4;   // slots 0..3 are never handed out

    struct QueueEntry {
        uint8_t* message = nullptr;   // null asks the consumer to end
        uint16_t connectionId = 0;
    };

    using MessageHandler = void (ClientDriver::*)(uint8_t* message, uint16_t connectionId);

    // Builds the dispatch table and binds the driver's handlers on bus (none
    // when bus is null). host must not be null.
    ClientDriver(wxEvtHandler* bus, std::unique_ptr<ClientDriverHost> host);
    // Assumes stop has run (every thread joined). Releases what is still
    // queued and unbinds the handlers.
    ~ClientDriver() override;

    ClientDriver(const ClientDriver&) = delete;
    ClientDriver& operator=(const ClientDriver&) = delete;

    // The kernel side.
    virtual bool start() = 0;
    virtual void stop() = 0;
    virtual void handleSetDebugLevel(wxThreadEvent& event) = 0;
    virtual void handleDriverCommand(wxThreadEvent& event);
    virtual void freeMessage(uint8_t* message);

    // Up-direction dispatch (the kernel side's reader threads). Takes the message.
    void handleDriverRxMsg(uint8_t* message, uint16_t connectionId);

    // The driver queue. Any thread may put (message may be null); one thread takes.
    void driverTxPut(uint8_t* message, uint16_t connectionId);
    QueueEntry driverTxBlockingTake();

    // The compact device address of a (connection, server address) pair: its
    // USB/IP device id. 0 when the table is full.
    uint8_t compressAddress(uint32_t address, uint16_t connectionId);
    // The pair behind a compact address; false for a free or invalid slot.
    bool expandAddress(uint8_t index, uint32_t& address, uint16_t& connectionId);
    // Frees every slot of a closed connection (the consumer of its
    // connection-closed message calls this).
    void releaseAddressesOfConnection(uint16_t connectionId);

    // Waits until a hub-login ack has been handled or the time is up.
    bool waitForHubLogin(std::chrono::milliseconds limit);

    void unbindHandlers();

    // Message handlers of the dispatch table.
    void handleHubLoginAck(uint8_t* message, uint16_t connectionId);
    void handleCtrlTransfer(uint8_t* message, uint16_t connectionId);
    void forwardToConnection(uint8_t* message, uint16_t connectionId);
    void forwardIsoTransfer(uint8_t* message, uint16_t connectionId);
    void forwardDriverRequest50(uint8_t* message, uint16_t connectionId);
    void forwardDriverRequest51(uint8_t* message, uint16_t connectionId);
    void releaseMessage(uint8_t* message, uint16_t connectionId);
    void freeMessageEntry(uint8_t* message, uint16_t connectionId);

    // Thread-event handlers (main thread).
    void handleShutdownDriver(wxThreadEvent& event);
    void handleConnectionEvent(wxThreadEvent& event);
    void handleOsDeviceAdded(wxThreadEvent& event);

    // The type a request carries to a server of the given version (pure),
    // and the same applied in place to a message's type byte.
    static uint8_t serverTypeFor(uint8_t type, const ServerVersion& version);
    static void retypeForServer(uint8_t* message, const ServerVersion& version);
    // True for the one control request answered locally: SET_FEATURE
    // FUNCTION_SUSPEND addressed to an interface, which servers must not see.
    static bool isLocallyAnsweredControl(const uint8_t* message);
    // The answer to such a request: a 49-byte control ack with status 0.
    static uint8_t* buildLocalControlAnswer(const uint8_t* request);
    // Header-only messages for the driver queue.
    static uint8_t* buildUnbindMessage(uint32_t address);
    static uint8_t* buildConnectionClosedMessage(uint16_t connectionId);
    static uint64_t deviceKey(uint16_t connectionId, uint32_t address)
    {
        return (uint64_t(connectionId) << 32) | address;
    }

    // What a request still waiting for its server's answer asked for (any
    // thread). False when no request of the device waits under that tag
    // (none here: this driver has no kernel side).
    using PendingShape = PendingRequestShape;
    virtual bool pendingRequestShape(uint16_t connectionId, uint32_t address, uint32_t tag, PendingShape& out);

    uint8_t getDriverVersion() const { return driverVersion.load(); }
    // Devices bound to a port of the kernel's controller now (any thread).
    size_t boundDeviceCount();

protected:
    // Whether a message put now may be handled on the putting thread (false
    // here: everything waits for the consumer), and that handling, which
    // takes the message. Called outside the queue's lock.
    virtual bool takesAnswerInline(const uint8_t* message) const;
    virtual void handleAnswerInline(uint8_t* message, uint16_t connectionId);
    // The message trace line of a message handed down, on whichever thread
    // handles it.
    void traceDown(const uint8_t* message);

    std::array<MessageHandler, handlerCount> messageHandlers{};
    std::atomic<uint8_t> driverVersion{255};
    // key = deviceKey(connection id, device address); value = vhci_hcd port + 1
    std::unordered_map<uint64_t, uint16_t> boundDevices;
    std::mutex boundDevicesMutex;
    std::mutex addressTableMutex;
    std::array<uint64_t, addressSlots> addressTable{};   // 0 = free
    // Its own lock and condition guard it; the consumer counts as waiting
    // only inside driverTxBlockingTake.
    OrderedHandoff<QueueEntry> driverQueue;
    std::mutex hubLoginMutex;
    bool hubLoginSeen = false;
    std::condition_variable hubLoginCondition;
    WorkerThread driverTxThread;   // started by start(), joined by stop()
    wxEvtHandler* bus;
    std::unique_ptr<ClientDriverHost> host;

private:
    void bindHandlers();
    void bindOrUnbind(bool bind);
    bool handlersBound = false;
};

// Creates and starts the program's one driver in slot unless it holds one;
// when start fails the driver is destroyed and tell says so to the person at
// the console. make builds the platform's driver. Protocol threads may read
// the slot while this fills it; it holds the driver only once it has started.
void createClientDriver(ClientDriver*& slot, const std::function<ClientDriver*()>& make,
                        const std::function<void(const wxString&)>& tell);
