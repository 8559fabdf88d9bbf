#include "app/ExitWorkFilter.h"

#include "core/ThreadEvents.h"

bool ExitWorkFilter::drops(const wxEvent& event) const
{
    // Connections post their work as held events; the exit chain, the
    // command channel and the connections' own state events are not held.
    return begun() && dynamic_cast<const HeldThreadEvent*>(&event) != nullptr;
}
