#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>

#include <wx/object.h>
#include <wx/string.h>

class ListenFor;

// One request in flight: where the main thread puts the reply. Created and
// destroyed by the transport thread that waits for it.
class SyncClass : public wxObject {
public:
    wxString reply;
    std::unique_ptr<std::mutex> mutex{new std::mutex};
    std::unique_ptr<std::condition_variable> cond{new std::condition_variable};
    bool done = false;
    // Set when the command waits for an outcome; then owned by the request.
    ListenFor* waiter = nullptr;

    // Stores the final reply (once) and wakes the waiting transport thread.
    void complete(const wxString& text);
};
