/*
 * Gives every payload a malloc'ed buffer of its own; the copy constructor goes through assignment,
 * and assignment through setData.
 */
#include "core/StartServerAdminPayload.h"

#include <cstdlib>

#include "core/MallocBytes.h"

StartServerAdminPayload::StartServerAdminPayload(const StartServerAdminPayload& other) : wxObject()
{
    *this = other;
}

StartServerAdminPayload& StartServerAdminPayload::operator=(const StartServerAdminPayload& other)
{
    if (this == &other)
        return *this;
    setData(other.data, other.length);
    connectionId = other.connectionId;
    serverName = other.serverName;
    return *this;
}

StartServerAdminPayload::~StartServerAdminPayload()
{
    std::free(data);
}

void StartServerAdminPayload::setData(const uint8_t* bytes, uint32_t size)
{
    // Duplicated before the old buffer is freed, so bytes may point into that buffer.
    uint8_t* copy = duplicateMallocBytes(bytes, size);
    std::free(data);
    data = copy;
    // A null copy gets length 0, so length never counts bytes that data lacks.
    length = copy != nullptr ? size : 0;
}
