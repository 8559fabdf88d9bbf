/*
 * Keeps a separate malloc'ed buffer per request, which setData replaces and the destructor frees.
 */
#include "core/EncryptedRequest.h"

#include <cstdlib>

#include "core/MallocBytes.h"

EncryptedRequest::EncryptedRequest(const EncryptedRequest& other) : wxObject()
{
    *this = other;
}

EncryptedRequest& EncryptedRequest::operator=(const EncryptedRequest& other)
{
    if (this == &other)
        return *this;
    setData(other.data, other.length);
    connectionId = other.connectionId;
    return *this;
}

EncryptedRequest::~EncryptedRequest()
{
    std::free(data);
}

void EncryptedRequest::setData(const uint8_t* bytes, uint32_t size)
{
    // Duplicated before the free, so bytes may lie inside data.
    uint8_t* copy = duplicateMallocBytes(bytes, size);
    std::free(data);
    data = copy;
    // Length falls to 0 when there is no copy.
    length = copy != nullptr ? size : 0;
}
