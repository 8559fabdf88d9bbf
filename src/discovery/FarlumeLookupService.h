#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>

#include "core/ThreadGroup.h"
#include "core/WakeEvent.h"
#include "discovery/FarlumeRendezvousSession.h"
#include "discovery/NameLookup.h"
#include "server/LookupService.h"

class FarlumeLookupService;

// One session started for one rendezvous address of the list.
struct FarlumeSessionJob {
    FarlumeLookupService* service = nullptr;
    uint8_t peerId[16] = {};
    uint8_t peerPin[4] = {};
    bool done = false;
};

// Reaches servers anywhere through the rendezvous service: owns this client's
// own id and pin, scans /Settings/ManualHubs every 9 s for rendezvous
// addresses whose server is not connected, runs one rendezvous session for
// each (never a second one for an address whose session still runs), drops
// addresses the service rejects, and reports every punched connection as a
// FarlumeTransport.
class FarlumeLookupService : public LookupService {
public:
    // True when a connection to the server with that id is up already (asked
    // on the refresh thread; the answer is taken under the owner's lock).
    using IsConnected = std::function<bool(const uint8_t (&id)[16])>;

    explicit FarlumeLookupService(Application* application, wxEvtHandler* bus = eventBus(),
                                  IsConnected isConnected = IsConnected());
    ~FarlumeLookupService() override;

    void shutdown() override;
    void start() override;
    // Returns once the refresh thread and every session it started have
    // ended; the sessions end at once, whatever they wait on.
    void stop() override;
    void refresh() override;

    void handleAddAddress(wxThreadEvent& event);
    void handleRemoveAddress(wxThreadEvent& event);
    void handleConnectionAvailable(wxThreadEvent& event);

    void loadFarlumeId();
    // The kernel's random uuid as 16 bytes; false (out unchanged) when it
    // cannot be read.
    bool getUUID(uint8_t (&out)[16]);

    // Session callbacks (session threads).
    void farlumeRendezvous_logWriter(const char* text);
    void farlumeRendezvous_wrongPin(const FarlumeSessionJob& job, const FarlumeRendezvousCodec::Id& id,
                                    const FarlumeRendezvousCodec::Pin& pin);
    void farlumeRendezvous_connectionAvailable(FarlumeRendezvousSession::Result& result);

    // Where getUUID reads; tests point it elsewhere.
    static const char* uuidPath;

    uint8_t ownId[16] = {};
    uint8_t ownPin[4] = {};
    // Converted once on the constructing thread: a wxString keeps its
    // converted bytes in a cache inside the object, so two session threads
    // converting the same one at once would race on that cache.
    std::string rendezvousHost;
    std::string rendezvousPort;

    // Sessions still running (for the tests; stop waits for none).
    int runningSessions();

private:
    void refreshThreadRoutine();
    void runSession(FarlumeSessionJob job);
    void startSession(const uint8_t (&id)[16], const uint8_t (&pin)[4]);
    // Waits up to the time, false as soon as a stop is asked for.
    bool pause(std::chrono::milliseconds time);
    // Bytes from the seeded generator (any thread); false when there is none.
    bool randomBytes(uint8_t* out, size_t size);
    // Random bytes that are not all zero, from the generator or the kernel.
    bool nonZeroRandom(uint8_t* out, size_t size);
    static int sessionRandom(void* service, unsigned char* out, size_t size);
    void farlumeRendezvousLog(const char* format, ...) __attribute__((format(printf, 2, 3)));

    IsConnected isConnected;
    // Shared by every session: a helper that cannot be started is logged
    // once, not at each session.
    NameLookup nameLookup{[this](const char* text) { farlumeRendezvous_logWriter(text); }};
    WorkerThread refreshThread;
    std::atomic<bool> refreshStop{false};
    std::mutex wakeLock;
    std::condition_variable wake;
    // Signalled by stop and cleared by start: every session waits on it.
    WakeEvent sessionStop;

    std::mutex sessionsLock;
    std::condition_variable sessionsChanged;
    // The addresses (id and pin) whose session runs.
    std::set<std::string> runningAddresses;

    std::mutex randomLock;
    bool randomSeeded = false;
    mbedtls_entropy_context entropy;
    mbedtls_ctr_drbg_context farlumeRandom;
    bool handlersBound = false;
    // Last, so that its threads are joined before anything they use goes.
    ThreadGroup sessionThreads;
};
