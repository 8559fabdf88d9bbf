/*
 * Gives each copy its own buffer by routing construction and assignment through setData().
 */
#include "core/RemoteExecResponse.h"

#include <cstdlib>

#include "core/MallocBytes.h"

RemoteExecResponse::RemoteExecResponse(const RemoteExecResponse& other) : wxObject()
{
    *this = other;
}

RemoteExecResponse& RemoteExecResponse::operator=(const RemoteExecResponse& other)
{
    if (this == &other)
        return *this;
    setData(other.data, other.length);

    return *this;
}

RemoteExecResponse::~RemoteExecResponse()
{
    std::free(data);
}

void RemoteExecResponse::setData(const uint8_t* bytes, uint32_t size)
{
    uint8_t* copy = duplicateMallocBytes(bytes, size);
    // Freed only after the copy is made, so bytes may point into the current data.
    std::free(data);
    data = copy;
    // A null copy forces length to 0, keeping the pair consistent.
    length = copy != nullptr ? size : 0;
}
