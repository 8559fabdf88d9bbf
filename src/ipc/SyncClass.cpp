#include "ipc/SyncClass.h"

void SyncClass::complete(const wxString& text)
{
    // Signal under the lock: once done is seen, the waiter destroys this.
    std::lock_guard<std::mutex> lock(*mutex);
    // The first answer stands: a request answered just before the channel
    // stops must not have its reply replaced by the stop's "FAILED".
    if (done)
        return;
    reply = text.Clone();
    done = true;
    cond->notify_one();
}
