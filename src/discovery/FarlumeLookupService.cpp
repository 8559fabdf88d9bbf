/*
 * Keeps a background scan going that turns the rendezvous addresses in the user's list into server
 * connections. The refresh thread reads the list, starts a session thread for an address that
 * needs one, and sleeps between scans. Sessions call back on their own threads, and the callbacks
 * post events to the bus, whose handlers edit the stored list or build a transport.
 * runningAddresses ties this together: startSession inserts a key, runSession erases it, and stop
 * waits until the set is empty. The id and pin are loaded before the refresh thread starts, since
 * sessions read them without a lock.
 */
#include "discovery/FarlumeLookupService.h"

#include <sys/random.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

#include <wx/log.h>

#include "core/Application.h"
#include "core/AddressText.h"
#include "core/EventIds.h"
#include "core/FarlumeRendezvousConnectionAvailablePayload.h"
#include "core/StringPayload.h"
#include "core/ThreadStart.h"
#include "core/Utf8Text.h"
#include "discovery/FarlumeAddress.h"
#include "discovery/FarlumeTransport.h"
#include "discovery/ManualLookupService.h"

namespace {
const char* const manualListKey = "/Settings/ManualHubs";
const char* const idKey = "/Transport/FarlumeId";
const char* const pinKey = "/Transport/FarlumePin";
const char* const hostKey = "/Transport/FarlumeHostname";
const char* const portKey = "/Transport/FarlumePort";
// A deployment names its own rendezvous service; without one no session is
// tried.
const char* const defaultHost = "";
const char* const defaultPort = "443";

constexpr auto firstScanDelay = std::chrono::seconds(1);
// Counted from the end of one scan to the start of the next.
constexpr auto scanInterval = std::chrono::seconds(9);

bool allZero(const uint8_t* bytes, size_t size)
{
    for (size_t i = 0; i < size; ++i)
        if (bytes[i] != 0)
            return false;
    return true;
}

// Takes both letter cases: 'b' and 'B' each give 1 + 10 = 11. Other characters give -1, which
// getUUID treats as malformed text.
int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// The address a session is for, as one key.
std::string sessionKey(const FarlumeSessionJob& job)
{
    // The lengths are passed explicitly, so zero bytes in an id or pin stay in the key, which is
    // 16 + 4 = 20 bytes long. One id listed with two pins gives two keys and so may run two
    // sessions.
    return std::string(reinterpret_cast<const char*>(job.peerId), sizeof job.peerId) +
           std::string(reinterpret_cast<const char*>(job.peerPin), sizeof job.peerPin);
}

std::string utf8(const wxString& text)
{
    const wxScopedCharBuffer bytes = text.utf8_str();
    return std::string(bytes.data(), bytes.length());
}
}

const char* FarlumeLookupService::uuidPath = "/proc/sys/kernel/random/uuid";

FarlumeLookupService::FarlumeLookupService(Application* app, wxEvtHandler* eventBus, IsConnected connected)
    : LookupService(app, "Farlume Lookup", "Easily finds USB servers wherever they are", eventBus),
      isConnected(std::move(connected))
{
    rendezvousHost = utf8(application->readConfigString(hostKey, defaultHost));
    rendezvousPort = utf8(application->readConfigString(portKey, defaultPort));
    bindThreadEvent(ID_FARLUME_HUB_ADD, &FarlumeLookupService::handleAddAddress, this, bus);
    bindThreadEvent(ID_FARLUME_HUB_REMOVE, &FarlumeLookupService::handleRemoveAddress, this, bus);
    bindThreadEvent(ID_FARLUME_CONNECTION_AVAILABLE, &FarlumeLookupService::handleConnectionAvailable, this, bus);
    handlersBound = true;

    mbedtls_entropy_init(&entropy);
    mbedtls_ctr_drbg_init(&farlumeRandom);
    // The generator must be seeded before loadFarlumeId below, which draws a missing pin from it.
    // A failed seed does not stop construction: randomSeeded stays false, nonZeroRandom falls back
    // to the kernel, and the refresh thread starts no sessions.
    int error = mbedtls_ctr_drbg_seed(&farlumeRandom, mbedtls_entropy_func, &entropy, nullptr, 0);
    if (error != 0)
        farlumeRendezvousLog("Error %d initializing entropy", error);
    randomSeeded = error == 0;

    loadFarlumeId();
    refreshStop = false;
    sessionStop.clear();
    // Refused by the system: logged, and a later start tries again.
    if (startThread(refreshThread, "Farlume refresh", &FarlumeLookupService::refreshThreadRoutine, this))
        runState = 0;
}

FarlumeLookupService::~FarlumeLookupService()
{
    // Threads end first, because running sessions draw from the generator and read the pin. The
    // generator is freed before the entropy context, since seeding left it with a pointer to that
    // context.
    stop();
    mbedtls_ctr_drbg_free(&farlumeRandom);
    mbedtls_entropy_free(&entropy);
    mbedtls_platform_zeroize(ownPin, sizeof ownPin);
}

void FarlumeLookupService::shutdown()
{
    stop();
    LookupService::shutdown();
    if (!handlersBound)
        return;
    // Cleared so that a second shutdown does not unbind the handlers again.
    handlersBound = false;
    unbindThreadEvent(ID_FARLUME_HUB_ADD, &FarlumeLookupService::handleAddAddress, this, bus);
    unbindThreadEvent(ID_FARLUME_HUB_REMOVE, &FarlumeLookupService::handleRemoveAddress, this, bus);
    unbindThreadEvent(ID_FARLUME_CONNECTION_AVAILABLE, &FarlumeLookupService::handleConnectionAvailable, this, bus);
}

void FarlumeLookupService::start()
{
    std::lock_guard<std::mutex> hold(lock);
    if (refreshThread.joinable())
        return;
    // No session reads ownId and ownPin at this point: stop has waited for them all, and without a
    // refresh thread none are started.
    loadFarlumeId();
    refreshStop = false;
    // stop leaves this signalled, and new sessions would end at once if it stayed so.
    sessionStop.clear();
    // Refused by the system: logged, and a later start tries again.
    if (startThread(refreshThread, "Farlume refresh", &FarlumeLookupService::refreshThreadRoutine, this))
        runState = 0;
}

void FarlumeLookupService::stop()
{
    std::lock_guard<std::mutex> hold(lock);
    {
        // Changed under wakeLock, so the change cannot fall between pause testing the flag and
        // going to sleep. Otherwise the notify could be missed and the join would last for the
        // rest of the interval, up to 9 seconds.
        std::lock_guard<std::mutex> waking(wakeLock);
        refreshStop = true;
    }
    wake.notify_all();
    sessionStop.signal();
    // The refresh thread is the one that calls startSession, so once it is joined no new key can
    // enter runningAddresses and the wait below has an end.
    if (refreshThread.joinable())
        refreshThread.join();
    // Every session ends at once on sessionStop; the service must outlive
    // them, since they call back into it.
    std::unique_lock<std::mutex> waiting(sessionsLock);
    sessionsChanged.wait(waiting, [this] { return runningAddresses.empty(); });
    waiting.unlock();
    // An empty set says each session has erased its key, but its thread may still be returning;
    // the join covers that last stretch.
    sessionThreads.join();
    runState = 1;
}

// Asking for a refresh does nothing here; new list entries are picked up by the next timed scan.
void FarlumeLookupService::refresh() {}

int FarlumeLookupService::runningSessions()
{
    std::lock_guard<std::mutex> hold(sessionsLock);
    return int(runningAddresses.size());
}

void FarlumeLookupService::farlumeRendezvousLog(const char* format, ...)
{
    char text[1024];
    // Longer messages are cut to 1023 bytes plus the NUL.
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(text, sizeof text, format, arguments);
    va_end(arguments);
    farlumeRendezvous_logWriter(text);
}

void FarlumeLookupService::farlumeRendezvous_logWriter(const char* text)
{
    wxLogMessage("%s", wxString::FromUTF8(text));
}

bool FarlumeLookupService::randomBytes(uint8_t* out, size_t size)
{
    // Each draw changes the generator's state, so draws must not overlap. An unseeded generator is
    // not asked: the short circuit returns false first.
    std::lock_guard<std::mutex> hold(randomLock);
    return randomSeeded && mbedtls_ctr_drbg_random(&farlumeRandom, out, size) == 0;
}

// Adapts randomBytes to the crypto library's C callback: runSession sets randomState to this,
// which arrives here as service. The library takes 0 as success, and a failure is reported as one
// fixed error code.
int FarlumeLookupService::sessionRandom(void* service, unsigned char* out, size_t size)
{
    // The generator is shared by every session running at the same time.
    return static_cast<FarlumeLookupService*>(service)->randomBytes(out, size) ? 0
                                                                               : MBEDTLS_ERR_CTR_DRBG_ENTROPY_SOURCE_FAILED;
}

bool FarlumeLookupService::nonZeroRandom(uint8_t* out, size_t size)
{
    // An id or pin guards the client's address: never one from a guessable
    // source, and never all zero.
    do {
        // The kernel is asked only when the generator fails or is unseeded, and a short read from
        // it counts as failure. An all-zero result is drawn again, which for a 4-byte pin happens
        // about once in 2^32 draws.
        if (!randomBytes(out, size) && getrandom(out, size, 0) != ssize_t(size))
            return false;
    } while (allZero(out, size));
    return true;
}

bool FarlumeLookupService::getUUID(uint8_t (&out)[16])
{
    FILE* file = std::fopen(uuidPath, "re");
    if (file == nullptr) {
        wxLogMessage("Error opening uuid generator");
        return false;
    }
    // The text is 32 hex digits and 4 dashes; the newline that follows is left unread.
    char text[36];
    size_t got = std::fread(text, 1, sizeof text, file);
    std::fclose(file);
    if (got != sizeof text) {
        wxLogMessage("Error obtaining generated uuid");
        return false;
    }
    uint8_t bytes[16];
    size_t count = 0;
    // Each pass skips one dash or turns two digits into a byte: "3f" gives 3 << 4 | 15 = 0x3f. A
    // dash in the middle of a pair fails, as hexValue returns -1 for it.
    for (size_t i = 0; i < sizeof text;) {
        if (text[i] == '-') {
            ++i;
            continue;
        }
        int high = hexValue(text[i]);
        int low = i + 1 < sizeof text ? hexValue(text[i + 1]) : -1;
        // The count test keeps text with too few dashes from running past the array: 36 digits
        // would make 18 bytes.
        if (high < 0 || low < 0 || count == sizeof bytes) {
            wxLogMessage("Error obtaining generated uuid");
            return false;
        }
        bytes[count++] = uint8_t(high << 4 | low);
        i += 2;
    }
    if (count != sizeof bytes) {
        wxLogMessage("Error obtaining generated uuid");
        return false;
    }
    // Copied only after the whole text has parsed, which keeps out unchanged on failure.
    std::memcpy(out, bytes, sizeof bytes);
    return true;
}

// Handles the stored id and pin separately: a text that is missing or does not decode is replaced
// by a newly made value, which is written back so that later runs present the same one. If
// encoding fails, the value is used for this run but not stored.
void FarlumeLookupService::loadFarlumeId()
{
    const std::string idText = utf8(application->readConfigString(idKey, wxString()));
    bool haveId = false;
    if (!idText.empty()) {
        haveId = FarlumeAddress::decode(idText, ownId, sizeof ownId);
        if (!haveId)
            wxLogError("Cannot decode your farlumeId, regenerating...");
    }
    if (!haveId) {
        uint8_t id[16] = {};
        // Without the kernel's uuid every such client would share one id.
        if ((!getUUID(id) || allZero(id, sizeof id)) && !nonZeroRandom(id, sizeof id)) {
            wxLogError("Cannot generate your farlumeId");
        } else {
            std::memcpy(ownId, id, sizeof ownId);
            char text[30];
            size_t size = sizeof text;
            if (encodeFarlumeId(ownId, text, &size))
                application->writeConfigString(idKey, wxString::FromUTF8(text));
        }
    }

    const std::string pinText = utf8(application->readConfigString(pinKey, wxString()));
    if (!pinText.empty()) {
        if (FarlumeAddress::decode(pinText, ownPin, sizeof ownPin))
            return;
        wxLogError("Cannot decode your farlumePin, regenerating...");
    }
    // Drawn into a local buffer, so a failed draw does not leave a partial pin in ownPin; the
    // buffer is wiped after the copy.
    uint8_t pin[4] = {};
    if (!nonZeroRandom(pin, sizeof pin)) {
        wxLogError("Cannot generate your farlumePin");
        return;
    }
    std::memcpy(ownPin, pin, sizeof ownPin);
    mbedtls_platform_zeroize(pin, sizeof pin);
    char text[10];
    size_t size = sizeof text;
    if (encodeFarlumePin(ownPin, text, &size))
        application->writeConfigString(pinKey, wxString::FromUTF8(text));
}

bool FarlumeLookupService::pause(std::chrono::milliseconds time)
{
    std::unique_lock<std::mutex> hold(wakeLock);
    // wait_for returns the predicate's value, so the negation gives true when the full time passed
    // and false on a stop. The predicate is tested before sleeping, so an earlier stop request
    // returns at once.
    return !wake.wait_for(hold, time, [this] { return refreshStop.load(); });
}

void FarlumeLookupService::refreshThreadRoutine()
{
    if (!pause(firstScanDelay))
        return;
    // Shared by both messages below, so at most one of them is logged per run of this thread,
    // naming just the first address affected.
    bool toldNoHost = false;
    while (!refreshStop) {
        for (const wxString& entry : ManualLookupService::splitEntries(application->readConfigString(manualListKey, wxString()))) {
            if (refreshStop)
                break;
            if (!isFarlumeAddress(entry))
                continue;
            // Splits at the first dash: in "abc-xy" dash is 3, the id text is "abc" and the pin
            // text is "xy".
            const size_t dash = entry.find('-');
            const wxString idText = entry.substr(0, dash);
            const wxString pinText = entry.substr(dash + 1);
            uint8_t id[16];
            if (!FarlumeAddress::decode(utf8(idText), id, sizeof id)) {
                wxLogMessage("Farlume failed to decode '%s'", idText);
                continue;
            }
            if (isConnected && isConnected(id))
                continue;
            uint8_t pin[4];
            if (!FarlumeAddress::decode(utf8(pinText), pin, sizeof pin)) {
                wxLogMessage("Farlume failed to decode '%s'", pinText);
                continue;
            }
            if (rendezvousHost.empty()) {
                if (!toldNoHost)
                    wxLogMessage("No Farlume rendezvous host is set (%s), not looking for %s", hostKey, entry);
                toldNoHost = true;
                continue;
            }
            if (!randomSeeded) {
                if (!toldNoHost)
                    wxLogMessage("No seeded random generator, not looking for %s", entry);
                toldNoHost = true;
                continue;
            }
            startSession(id, pin);
        }
        if (!pause(scanInterval))
            return;
    }
}

void FarlumeLookupService::startSession(const uint8_t (&id)[16], const uint8_t (&pin)[4])
{
    FarlumeSessionJob job;
    job.service = this;
    std::memcpy(job.peerId, id, sizeof job.peerId);
    std::memcpy(job.peerPin, pin, sizeof job.peerPin);
    const std::string key = sessionKey(job);
    {
        // Two sessions for one address would race each other to the server.
        std::lock_guard<std::mutex> hold(sessionsLock);
        // The key goes in before the thread starts. Added afterwards, it could arrive later than
        // the erase of a session that ended quickly; it would then stay for good, block that
        // address and keep stop waiting.
        if (!runningAddresses.insert(key).second)
            return;
    }
    if (!sessionThreads.start("Farlume session", [this, job] { runSession(job); })) {
        wxLogMessage("Cannot start a Farlume session thread");
        std::lock_guard<std::mutex> hold(sessionsLock);
        // Without a thread no runSession will erase the key, so it is taken back here and the next
        // scan can try the address again.
        runningAddresses.erase(key);
        sessionsChanged.notify_all();
    }
}

void FarlumeLookupService::runSession(FarlumeSessionJob job)
{
    FarlumeRendezvousSession::Settings settings;
    settings.host = rendezvousHost;
    settings.port = rendezvousPort;
    // Read without a lock, which holds because loadFarlumeId is called here only from the
    // constructor and from start, when no session runs.
    std::memcpy(settings.ownId.data(), ownId, sizeof ownId);
    std::memcpy(settings.ownPin.data(), ownPin, sizeof ownPin);
    std::memcpy(settings.serverId.data(), job.peerId, sizeof job.peerId);
    std::memcpy(settings.serverPin.data(), job.peerPin, sizeof job.peerPin);
    settings.random = &FarlumeLookupService::sessionRandom;
    settings.randomState = this;
    settings.nameLookup = &nameLookup;

    FarlumeRendezvousSession::Callbacks callbacks;
    callbacks.log = [this](const char* text) { farlumeRendezvous_logWriter(text); };
    // Holds a reference to job, which outlives the session because the session is destroyed at the
    // end of the inner block.
    callbacks.wrongPin = [this, &job](const FarlumeRendezvousCodec::Id& id, const FarlumeRendezvousCodec::Pin& pin) {
        farlumeRendezvous_wrongPin(job, id, pin);
    };
    callbacks.connectionAvailable = [this](FarlumeRendezvousSession::Result& result) {
        farlumeRendezvous_connectionAvailable(result);
    };
    callbacks.roleText = [] { return std::string("client"); };
    {
        FarlumeRendezvousSession session(settings, callbacks);
        session.run(&sessionStop);
    }
    job.done = true;
    mbedtls_platform_zeroize(settings.ownPin.data(), settings.ownPin.size());
    std::lock_guard<std::mutex> hold(sessionsLock);
    // Erased last: from here on a scan may start a new session for the same address, and stop may
    // go on to join this thread.
    runningAddresses.erase(sessionKey(job));
    sessionsChanged.notify_all();
}

void FarlumeLookupService::farlumeRendezvous_wrongPin(const FarlumeSessionJob& job,
                                                      const FarlumeRendezvousCodec::Id& id,
                                                      const FarlumeRendezvousCodec::Pin& pin)
{
    // Only a rejection of the very address this session asked for may take
    // an entry out of the user's list.
    if (std::memcmp(id.data(), job.peerId, sizeof job.peerId) != 0 ||
        std::memcmp(pin.data(), job.peerPin, sizeof job.peerPin) != 0)
        return;
    char idText[30];
    size_t idSize = sizeof idText;
    if (!encodeFarlumeId(id.data(), idText, &idSize)) {
        wxLogMessage("Cannot encode peerFarlumeId on wrongPin!");
        return;
    }
    char pinText[20];
    size_t pinSize = sizeof pinText;
    if (!encodeFarlumePin(pin.data(), pinText, &pinSize)) {
        wxLogMessage("Cannot encode peerFarlumePin on wrongPin!");
        return;
    }
    // Encoded back to the form used in the list, since handleRemoveAddress compares whole texts.
    // The list itself is edited there, not by this session callback.
    const wxString address = wxString::Format("%s-%s", idText, pinText);
    wxLogMessage("%s is no longer a valid Farlume address, removing...", address);
    StringPayload removal;
    removal.string = address;
    postPayloadEvent(ID_FARLUME_HUB_REMOVE, removal, bus);
}

void FarlumeLookupService::farlumeRendezvous_connectionAvailable(FarlumeRendezvousSession::Result& result)
{
    FarlumeRendezvousConnectionAvailablePayload found;
    found.handOverSocket(result.socket);
    found.address1 = result.peerAddress;
    found.address2 = result.localAddress;
    std::memcpy(found.peerId, result.peerId.data(), sizeof found.peerId);
    std::memcpy(found.key1, result.ownKey.data(), sizeof found.key1);
    std::memcpy(found.key2, result.peerKey.data(), sizeof found.key2);
    const auto* text = reinterpret_cast<const char*>(result.peerText.data());
    // The peer may fill all 37 bytes without a NUL, so the length is bounded by the array size.
    found.text = utf8Text(text, strnlen(text, result.peerText.size()));
    found.flag = result.mode == 1;
    postPayloadEvent(ID_FARLUME_CONNECTION_AVAILABLE, found, bus);
    // Wiped only after the post, which reads the keys from found.
    mbedtls_platform_zeroize(found.key1, sizeof found.key1);
    mbedtls_platform_zeroize(found.key2, sizeof found.key2);
}

void FarlumeLookupService::handleAddAddress(wxThreadEvent& event)
{
    event.Skip();
    StringPayload added;
    if (!readPayload(event, added) || added.string.empty())
        return;
    // Whole entries, exactly as typed: the Base58 texts are case-sensitive,
    // and one address may be a part of another.
    const wxString list = application->readConfigString(manualListKey, wxString());
    for (const wxString& listed : ManualLookupService::splitEntries(list))
        if (listed == added.string)
            return;
    // The first entry stands alone and later ones follow a comma: "a" and then "b" gives "a,b".
    application->writeConfigString(manualListKey, list.empty() ? added.string : list + "," + added.string);
}

void FarlumeLookupService::handleRemoveAddress(wxThreadEvent& event)
{
    event.Skip();
    StringPayload removal;
    if (!readPayload(event, removal) || removal.string.empty())
        return;
    std::vector<wxString> kept;
    bool removed = false;
    // Drops every entry equal to the address, duplicates included. Empty entries go too, but only
    // when a match causes the list to be written back; otherwise the setting is left untouched.
    for (const wxString& listed : ManualLookupService::splitEntries(application->readConfigString(manualListKey, wxString()))) {
        if (listed == removal.string)
            removed = true;
        else if (!listed.empty())
            kept.push_back(listed);
    }
    if (removed)
        application->writeConfigString(manualListKey, ManualLookupService::joinEntries(kept));
}

void FarlumeLookupService::handleConnectionAvailable(wxThreadEvent& event)
{
    FarlumeRendezvousConnectionAvailablePayload found;
    if (!readPayload(event, found))
        return;
    FarlumeTransport::Settings settings;
    // Read for each connection, so a changed setting applies to the next transport. A configured
    // CA file is what turns SSL on.
    settings.useSSL = !application->readConfigString("/General/SSLCAFile", wxString()).empty();
    settings.compressionLimit = application->readConfigLong("/Transport/CompressionLimit", 384);
    postServerFound(this, new FarlumeTransport(application, found, settings), found.text);
}
