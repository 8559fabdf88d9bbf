#pragma once

#include <cstdint>

#include <wx/object.h>
#include <wx/string.h>

// A server's opaque answer to a remote execution request.
// Owns data: each copy holds its own malloc'ed buffer of length bytes.
class RemoteExecResponse : public wxObject {
public:
    uint8_t* data = nullptr;
    uint32_t length = 0;


    RemoteExecResponse() = default;
    RemoteExecResponse(const RemoteExecResponse& other);
    RemoteExecResponse& operator=(const RemoteExecResponse& other);
    ~RemoteExecResponse() override;

    // Takes a copy of size bytes.
    void setData(const uint8_t* bytes, uint32_t size);
};
