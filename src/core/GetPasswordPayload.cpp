#include "core/GetPasswordPayload.h"

void GetPasswordPayload::complete(const wxString* reply) const
{
    if (mutex == nullptr || cond == nullptr || done == nullptr)
        return;
    // Signal under the lock: the asker's condition variable lives on its
    // stack and is gone as soon as it sees done.
    std::lock_guard<std::mutex> lock(*mutex);
    if (reply != nullptr && answer != nullptr)
        *answer = *reply;
    *done = true;
    cond->notify_all();
}
