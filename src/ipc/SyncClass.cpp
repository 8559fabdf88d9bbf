#include "ipc/SyncClass.h"

void SyncClass::complete(const wxString& text)
{
    // Signal under the lock: once done is seen, the waiter destroys this.
    std::lock_guard<std::mutex> lock(*mutex);
    reply = text.Clone();
    done = true;
    cond->notify_one();
}
