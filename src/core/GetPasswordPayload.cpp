#include "core/GetPasswordPayload.h"

void GetPasswordPayload::complete(const wxString* reply) const
{
    if (mutex == nullptr || cond == nullptr || done == nullptr)
        return;
    {
        std::lock_guard<std::mutex> lock(*mutex);
        if (reply != nullptr && answer != nullptr)
            *answer = *reply;
        *done = true;
    }
    cond->notify_all();
}
