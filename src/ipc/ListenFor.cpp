#include "ipc/ListenFor.h"

void ListenFor::finish(const wxString& failure)
{
    // Signal under the lock: once done is seen, the request deletes this.
    std::lock_guard<std::mutex> lock(*mutex);
    if (done)
        return;
    if (!failure.empty())
        failureText = failure.Clone();
    done = true;
    cond->notify_one();
}
