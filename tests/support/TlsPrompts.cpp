/*
 * Answers password prompts from a list while a connection is made on another thread. onPrompt()
 * runs when the bus is pumped, which connectWhilePumping() does until connect() returns or the
 * limit passes.
 */
#include "support/TlsPrompts.h"

#include <atomic>
#include <thread>

#include "core/EventIds.h"
#include "core/GetPasswordPayload.h"
#include "core/ThreadEvents.h"
#include "server/Transport.h"
#include "support/TestSupport.h"

TlsPrompts::TlsPrompts(wxEvtHandler& on) : bus(on)
{
    bus.Bind(wxEVT_THREAD, &TlsPrompts::onPrompt, this, ID_GET_PASSWORD);
}

TlsPrompts::~TlsPrompts()
{
    bus.Unbind(wxEVT_THREAD, &TlsPrompts::onPrompt, this, ID_GET_PASSWORD);
}

void TlsPrompts::onPrompt(wxThreadEvent& event)
{
    GetPasswordPayload request;
    if (!readPayload(event, request))
        return;
    wxString reply;
    {
        std::lock_guard<std::mutex> hold(lock);
        // The number of prompts so far is the index: with two answers, the third prompt gets an
        // empty one.
        reply = asked.size() < answers.size() ? wxString(answers[asked.size()]) : wxString();
        asked.push_back(std::string(request.prompt.utf8_str()));
    }
    // Completed outside the lock, so whoever this wakes can call count() or prompts() at once.
    request.complete(&reply);
}

void TlsPrompts::answerWith(std::vector<std::string> list)
{
    std::lock_guard<std::mutex> hold(lock);
    answers = std::move(list);
    // This also restarts the index at the first new answer.
    asked.clear();
}

size_t TlsPrompts::count()
{
    std::lock_guard<std::mutex> hold(lock);
    return asked.size();
}

std::vector<std::string> TlsPrompts::prompts()
{
    std::lock_guard<std::mutex> hold(lock);
    return asked;
}

wxString connectWhilePumping(Transport& transport, std::chrono::milliseconds limit)
{
    std::atomic<bool> done{false};
    wxString result;
    std::thread connecting([&] {
        result = transport.connect();
        done = true;
    });
    pumpEventsUntil([&] { return done.load(); }, limit);
    // The limit bounds the pumping alone; join waits for connect() to end, so result is complete
    // when read.
    connecting.join();
    return result;
}
