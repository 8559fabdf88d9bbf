#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <deque>
#include <vector>

// A parsed JSON value: just enough to read the test peer's event lines.
class Json {
public:
    enum Kind { Null, Bool, Number, String, Array, Object };

    static Json parse(const std::string& text);

    Kind kind = Null;
    bool boolean = false;
    double number = 0;
    std::string text;
    std::vector<Json> items;
    std::map<std::string, Json> fields;

    bool has(const std::string& key) const { return fields.count(key) != 0; }
    // The field, or a null value when absent.
    const Json& operator[](const std::string& key) const;
    const Json& operator[](size_t index) const;
    int64_t asInt() const { return int64_t(number); }
    const std::string& str() const { return text; }
};

// Bytes from a hex text (the peer shows payloads that way).
std::vector<uint8_t> fromHex(const std::string& hex);
std::string toHex(const uint8_t* data, size_t size);

// The independent test server (tests/peer/qbpeer.py) run as a child process:
// JSON commands on its standard input, JSON events read from its standard
// output on a thread of our own. Waiting for an event also runs the queued
// events of the framework, so that connections can make progress.
class PeerProcess {
public:
    // Extra command-line arguments after "--port 0".
    explicit PeerProcess(const std::vector<std::string>& arguments = {});
    // Another test peer with the same line protocol: the script and all its
    // arguments; when it listens, its first event says on which port.
    PeerProcess(const std::string& script, const std::vector<std::string>& arguments, bool listens);
    ~PeerProcess();

    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;

    bool running() const { return child > 0; }
    int port() const { return listenPort; }

    // Sends one command line; returns its "ok" event (null on error or time-out).
    Json command(const std::string& json, std::chrono::milliseconds limit = std::chrono::seconds(10));
    // The first event at or after index from with that name that matches.
    // On success from is moved past it.
    Json waitFor(const std::string& event, const std::function<bool(const Json&)>& match, size_t& from,
                 std::chrono::milliseconds limit = std::chrono::seconds(10));
    Json waitFor(const std::string& event, std::chrono::milliseconds limit = std::chrono::seconds(10));
    std::vector<Json> events(const std::string& event);
    // One line as it is on the peer's standard input.
    bool line(const std::string& text);
    size_t eventCount();

private:
    void spawn(std::vector<std::string> args, bool listens);
    void readLoop();

    pid_t child = -1;
    int toPeer = -1;
    int fromPeer = -1;
    int listenPort = 0;
    int nextCommandId = 1;
    std::thread reader;
    std::mutex lock;
    std::deque<Json> received;
};

// For a test of the whole client: writes the devices document into dir,
// starts a test server that serves them with the given hello, and writes
// dir's qbui.ini naming it as the one manual hub, auto-find off. The server
// is not running when it could not start (and no configuration is written).
std::unique_ptr<PeerProcess> startManualHubPeer(const std::string& dir, const std::string& devices,
                                                const std::string& hello);
