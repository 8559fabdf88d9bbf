#pragma once

#include <condition_variable>
#include <mutex>

#include <wx/object.h>
#include <wx/string.h>

// Asks the main thread for a password. The four pointers live on the asking
// thread's stack; that thread waits on cond until done is set, so they stay
// valid while the handler uses them. A payload never frees them.
class GetPasswordPayload : public wxObject {
public:
    wxString prompt;
    std::mutex* mutex = nullptr;
    std::condition_variable* cond = nullptr;
    bool* done = nullptr;
    wxString* answer = nullptr;

    // Stores the answer (when one is given), sets done and wakes the asker.
    void complete(const wxString* reply) const;
};
