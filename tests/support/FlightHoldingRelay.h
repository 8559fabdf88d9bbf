#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class ConnectionEvents;
class LogCapture;

// A TCP relay on loopback between a TLS client and a TLS server that holds
// back the server's second handshake flight: the first bytes the server
// sends after the client has answered its first flight wait `hold` before
// they go on (as over a slow server or a link that lost a segment). Every
// other byte passes at once, in order. Each accepted link is dialled on to
// 127.0.0.1:targetPort; which end is the server depends on who dials whom.
class FlightHoldingRelay {
public:
    enum class Server {
        target,  // the client dials the relay, the relay dials the server
        dialler, // the server dials the relay, the relay dials the client
    };

    FlightHoldingRelay(int targetPort, Server server, std::chrono::milliseconds hold);
    // Cuts a hold short, ends every link and joins its threads.
    ~FlightHoldingRelay();

    FlightHoldingRelay(const FlightHoldingRelay&) = delete;
    FlightHoldingRelay& operator=(const FlightHoldingRelay&) = delete;

    bool ok() const { return listenFd >= 0; }
    int port() const { return listenPort; }
    // When the first hold began; false while none has.
    bool holdBegan(std::chrono::steady_clock::time_point& at);

private:
    struct Link;

    void acceptLoop();
    void pump(Link& link, bool fromServer);

    const int targetPort;
    const Server server;
    const std::chrono::milliseconds hold;
    int listenFd = -1;
    int listenPort = 0;
    int stopPipe[2] = {-1, -1};

    std::mutex lock;
    std::condition_variable wake;
    bool stopping = false;
    bool anyHold = false;
    std::chrono::steady_clock::time_point firstHold;
    std::vector<std::unique_ptr<Link>> links;
    std::thread acceptor;
};

// Two connections through two relays at once, one held up 3 s and one 6 s,
// the second started at `began`: runs the bus until the first has logged in
// (state 3) and the second's time-out text is in the log, then checks that
// each came when it should (the login after its flight, the time-out no
// sooner than the 5 s a handshake step may wait) and prints the figures
// under `road`.
void expectLateFlightOutcome(const std::string& road, ConnectionEvents& events, LogCapture& log,
                             FlightHoldingRelay& slow, uint16_t slowId, FlightHoldingRelay& late,
                             const std::string& timedOutText, std::chrono::steady_clock::time_point began);
