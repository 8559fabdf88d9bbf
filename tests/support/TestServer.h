#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "support/ClientProcess.h"

// One process of the independent test server (tests/peer/qbpeer.py) with
// --auto --keep-running, listening on loopback; its event lines are read
// from its output file.
class TestServer {
public:
    // extra: more arguments, such as "--devices" with a fixture or "--host".
    explicit TestServer(const std::string& dir, int port = 0, const std::vector<std::string>& extra = {});
    ~TestServer();

    int port() const { return listenPort; }
    std::vector<std::string> lines() const;
    // The lines holding every one of the texts.
    std::vector<std::string> matching(const std::vector<std::string>& texts) const;
    size_t count(const std::vector<std::string>& texts) const { return matching(texts).size(); }
    bool waitFor(const std::string& text, std::string& line, std::chrono::milliseconds limit);
    bool waitUntil(const std::vector<std::string>& texts, size_t atLeast, std::chrono::milliseconds limit);
    // Types of the messages received on one link, in order.
    std::vector<int> typesOn(int conn) const;
    bool stop();

    std::string dir;
    ClientProcess process;
    bool started = false;
    int listenPort = 0;
};
