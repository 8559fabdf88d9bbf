/*
 * Gives each payload its own record buffer; copying and assignment both go through setEntries.
 */
#include "core/AvailableGadgetsPayload.h"

#include <cstdlib>

#include "core/MallocBytes.h"

AvailableGadgetsPayload::AvailableGadgetsPayload(const AvailableGadgetsPayload& other) : wxObject()
{
    *this = other;
}

AvailableGadgetsPayload& AvailableGadgetsPayload::operator=(const AvailableGadgetsPayload& other)
{
    if (this == &other)
        return *this;
    connectionId = other.connectionId;
    address = other.address;
    setEntries(other.entries, other.count);
    return *this;
}

AvailableGadgetsPayload::~AvailableGadgetsPayload()
{
    std::free(entries);
}

void AvailableGadgetsPayload::setEntries(const uint8_t* records, uint32_t recordCount)
{
    // Copied before the old buffer is freed, so records may point into entries; 3 records take 390
    // bytes.
    uint8_t* copy = duplicateMallocBytes(records, size_t(recordCount) * recordSize);
    std::free(entries);
    entries = copy;
    // A null copy leaves count at 0.
    count = copy != nullptr ? recordCount : 0;
}
