/*
 * Stands in for a network transport by playing back prepared results instead of touching a socket.
 * The test fills one queue for reads and one for writes; plain and SSL calls draw from the same
 * queues, each call using up one step. Connecting can be made to hang until close is called from
 * another thread.
 */
#pragma once

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

#include "server/Transport.h"

// A transport whose byte operations replay a script, to reach every failure.
class ScriptedTransport : public Transport {
public:
    struct Step {
        int result;     // what the call returns
        int err = 0;    // errno it leaves
        std::vector<uint8_t> data = {}; // bytes a successful read delivers
        // Runs inside the call, before data is copied and errno is set, so a test can act in the
        // middle of a read or write.
        std::function<void()> during = {};
    };

    explicit ScriptedTransport(bool ssl = false, bool connectFirst = false)
        : Transport(nullptr, "scripted", 1, ssl), mustConnect(connectFirst)
    {
    }

    std::deque<Step> reads;
    std::deque<Step> writes;
    int calls = 0; // reads and writes played
    int sslError = 0;

    wxString getTypeName() override { return "ScriptedTransport"; }
    // With connectFirst, connect() waits until close() and then fails, so
    // that an owning connection stays in its connecting state meanwhile.
    bool needsConnect() override { return mustConnect; }
    wxString connect() override
    {
        std::unique_lock<std::mutex> hold(closeLock);
        // The flag is never reset, so a close that came first makes this return at once.
        closeWake.wait(hold, [this] { return closed; });
        return "closed while connecting";
    }
    void close() override
    {
        {
            std::lock_guard<std::mutex> hold(closeLock);
            closed = true;
        }
        closeWake.notify_all();
    }
    wxString getPeerCertificateDetails() override { return wxString(); }
    void freeSSL() override {}
    int getLastSSLError() override { return sslError; }
    int recv(uint8_t* buffer, int length) override { return play(reads, buffer, length); }
    int recvSSL(uint8_t* buffer, int length) override { return play(reads, buffer, length); }
    int send(const uint8_t* buffer, int length, bool more) override { return play(writes, nullptr, length); }
    int sendSSL(const uint8_t* buffer, int length) override { return play(writes, nullptr, length); }
    int getPeerAddress(sockaddr*, socklen_t*) override { return ENOTCONN; }

private:
    bool mustConnect;
    std::mutex closeLock;
    std::condition_variable closeWake;
    bool closed = false;

    int play(std::deque<Step>& script, uint8_t* buffer, int length)
    {
        ++calls;
        if (script.empty()) {
            // An exhausted script returns 0 with errno cleared, which a reader sees as the end of
            // the stream.
            errno = 0;
            return 0;
        }
        Step step = script.front();
        // The step is copied and removed before its hook runs, so the hook may itself change the
        // queue.
        script.pop_front();
        if (step.during)
            step.during();
        if (buffer != nullptr && step.result > 0) {
            // The step's data must hold at least this many bytes: a result of 8 with a length of 4
            // copies 4.
            int n = std::min<int>(step.result, length);
            std::memcpy(buffer, step.data.data(), size_t(n));
        }
        // Set last, so that nothing the hook did can overwrite the scripted errno.
        errno = step.err;
        return step.result;
    }
};
