#pragma once

#include <cstdint>

#include <wx/object.h>
#include <wx/string.h>

// A server's request to start remote administration, with its opaque data.
// Owns data: each copy holds its own malloc'ed buffer of length bytes.
class StartServerAdminPayload : public wxObject {
public:
    uint8_t* data = nullptr;
    uint32_t length = 0;
    uint32_t connectionId = 0;
    wxString serverName;

    StartServerAdminPayload() = default;
    StartServerAdminPayload(const StartServerAdminPayload& other);
    StartServerAdminPayload& operator=(const StartServerAdminPayload& other);
    ~StartServerAdminPayload() override;

    // Takes a copy of size bytes.
    void setData(const uint8_t* bytes, uint32_t size);
};
