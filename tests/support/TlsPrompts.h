#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include <wx/event.h>

class Transport;

// Plays the user at the key-password prompt: answers every ID_GET_PASSWORD
// posted on the bus from a list, in order, and with an empty answer once the
// list is used up, keeping the prompt texts.
class TlsPrompts {
public:
    explicit TlsPrompts(wxEvtHandler& bus);
    ~TlsPrompts();
    TlsPrompts(const TlsPrompts&) = delete;
    TlsPrompts& operator=(const TlsPrompts&) = delete;
    // The answers for the prompts from now on; forgets the earlier prompts.
    void answerWith(std::vector<std::string> answers);
    size_t count();
    std::vector<std::string> prompts();

private:
    void onPrompt(wxThreadEvent& event);

    wxEvtHandler& bus;
    std::mutex lock;
    std::vector<std::string> answers;
    std::vector<std::string> asked;
};

// Runs transport.connect() on a thread of its own while this thread runs the
// queued events (so that password prompts are answered); its result.
wxString connectWhilePumping(Transport& transport, std::chrono::milliseconds limit = std::chrono::seconds(30));
