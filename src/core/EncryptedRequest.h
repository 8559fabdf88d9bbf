#pragma once

#include <cstdint>

#include <wx/object.h>
#include <wx/string.h>

// An opaque encrypted request for a server.
// Owns data: each copy holds its own malloc'ed buffer of length bytes.
class EncryptedRequest : public wxObject {
public:
    uint8_t* data = nullptr;
    uint32_t length = 0;
    uint32_t connectionId = 0;

    EncryptedRequest() = default;
    EncryptedRequest(const EncryptedRequest& other);
    EncryptedRequest& operator=(const EncryptedRequest& other);
    ~EncryptedRequest() override;

    // Takes a copy of size bytes.
    void setData(const uint8_t* bytes, uint32_t size);
};
