#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// One line the stand-in rendezvous service printed: a name and key=value
// fields.
struct RendezvousPeerEvent {
    std::string name;
    std::map<std::string, std::string> fields;

    std::string operator[](const std::string& key) const;
    bool valid() const { return !name.empty(); }
};

// The stand-in rendezvous service and server (tests/rendezvous-peer/rdvpeer.py)
// as a child process: commands on its standard input, events read from its
// standard output by a thread of our own.
class RendezvousPeer {
public:
    explicit RendezvousPeer(const std::vector<std::string>& arguments);
    ~RendezvousPeer();
    RendezvousPeer(const RendezvousPeer&) = delete;
    RendezvousPeer& operator=(const RendezvousPeer&) = delete;

    // The "ready" event (invalid when the peer did not start).
    const RendezvousPeerEvent& ready() const { return readyEvent; }
    std::string port() const { return readyEvent["port"]; }

    void command(const std::string& line);
    // The first event with that name (and matching, when given) not yet taken
    // by an earlier wait; invalid after the time limit.
    RendezvousPeerEvent waitFor(const std::string& name,
                                const std::function<bool(const RendezvousPeerEvent&)>& match = nullptr,
                                std::chrono::milliseconds limit = std::chrono::seconds(30));
    std::vector<RendezvousPeerEvent> events(const std::string& name);

private:
    void readLoop();

    pid_t child = -1;
    int toPeer = -1;
    int fromPeer = -1;
    std::thread reader;
    std::mutex lock;
    std::condition_variable arrived;
    std::vector<RendezvousPeerEvent> received;
    std::vector<bool> taken;
    RendezvousPeerEvent readyEvent;
};
