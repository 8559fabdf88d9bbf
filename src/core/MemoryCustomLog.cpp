/*
 * Appends each log record to a vector and posts an event about it; a clear event empties the
 * vector and is announced likewise.
 */
#include "core/MemoryCustomLog.h"

#include "core/EventIds.h"
#include "core/LogItemEvent.h"

MemoryCustomLog::MemoryCustomLog(wxEvtHandler* bus_) : bus(bus_) {}

MemoryCustomLog::~MemoryCustomLog()
{
    if (clearBound)
        unbindThreadEvent(ID_CLEAR_LOG, &MemoryCustomLog::handleClearLog, this, bus);
}

void MemoryCustomLog::bindClearLog()
{
    // Keeps the binding single, to match the one unbind in the destructor.
    if (clearBound)
        return;
    bindThreadEvent(ID_CLEAR_LOG, &MemoryCustomLog::handleClearLog, this, bus);
    clearBound = true;
}

void MemoryCustomLog::DoLogRecord(wxLogLevel level, const wxString& msg, const wxLogRecordInfo& info)
{
    std::lock_guard<std::mutex> lock(mutex);
    items.emplace_back(uint64_t(level), msg, info);
    LogItemEvent added;
    added.level = uint64_t(level);
    added.text = msg.Clone();
    added.info = info;
    // Posted with the mutex still held, so added and cleared events are posted in the order the
    // vector changed.
    postPayloadEvent(ID_LOG_ITEM_ADDED, added, bus);
}

void MemoryCustomLog::handleClearLog(wxThreadEvent&)
{
    std::lock_guard<std::mutex> lock(mutex);
    items.clear();
    postEvent(ID_LOG_CLEARED, bus);
}

std::vector<LogItem> MemoryCustomLog::getItems() const
{
    std::lock_guard<std::mutex> lock(mutex);
    // The copy is complete before the lock is released, so records arriving meanwhile cannot
    // disturb it.
    return items;
}
