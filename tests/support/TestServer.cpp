/*
 * Runs the Python test peer as a child process and learns about it by rereading its whole output
 * and searching the event lines for text fragments. The constructor blocks until the peer reports
 * its port, and listenPort stays 0 if that report does not come in time. Nothing is consumed by a
 * search, so a wait also succeeds on a line printed before the call.
 */
#include "support/TestServer.h"

#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <sstream>
#include <thread>

using namespace std::chrono_literals;

TestServer::TestServer(const std::string& dir_, int port, const std::vector<std::string>& extra) : dir(dir_)
{
    ::mkdir(dir.c_str(), 0755);
    std::vector<std::string> args = {std::string(QB_SOURCE_DIR) + "/tests/peer/qbpeer.py", "--port",
                                     std::to_string(port), "--auto", "--keep-running"};
    args.insert(args.end(), extra.begin(), extra.end());
    started = process.start("/usr/bin/python3", args, dir);
    std::string line;
    if (started && waitFor("\"event\":\"listening\"", line, 20s)) {
        // The number begins 7 characters after the match, the length of the key with its quotes
        // and colon.
        size_t at = line.find("\"port\":");
        if (at != std::string::npos)
            listenPort = std::atoi(line.c_str() + at + 7);
    }
}

TestServer::~TestServer()
{
    process.stop(SIGTERM, 10s);
}

std::vector<std::string> TestServer::lines() const
{
    std::vector<std::string> out;
    std::istringstream in(process.output());
    std::string line;
    // A line still being written lacks its closing brace; it is left out until a later call finds
    // it whole.
    while (std::getline(in, line))
        if (!line.empty() && line.back() == '}')
            out.push_back(line);
    return out;
}

std::vector<std::string> TestServer::matching(const std::vector<std::string>& texts) const
{
    std::vector<std::string> out;
    for (const std::string& line : lines()) {
        // An empty list of texts leaves this true, so each complete line matches.
        bool all = true;
        for (const std::string& text : texts)
            all = all && line.find(text) != std::string::npos;
        if (all)
            out.push_back(line);
    }
    return out;
}

bool TestServer::waitFor(const std::string& text, std::string& line, std::chrono::milliseconds limit)
{
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        auto found = matching({text});
        if (!found.empty()) {
            line = found.front();
            return true;
        }
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

bool TestServer::waitUntil(const std::vector<std::string>& texts, size_t atLeast, std::chrono::milliseconds limit)
{
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (count(texts) >= atLeast)
            return true;
        std::this_thread::sleep_for(20ms);
    }
    // A last look, so that a line printed during the final sleep still counts.
    return count(texts) >= atLeast;
}

std::vector<int> TestServer::typesOn(int conn) const
{
    std::vector<int> types;
    // The comma ends the number: without it, connection 1 would also match 12.
    for (const std::string& line : matching({"\"event\":\"msg\"", "\"conn\":" + std::to_string(conn) + ","})) {
        size_t at = line.find("\"type\":");
        types.push_back(std::atoi(line.c_str() + at + 7));
    }
    return types;
}

bool TestServer::stop()
{
    return process.stop(SIGTERM, 10s);
}
