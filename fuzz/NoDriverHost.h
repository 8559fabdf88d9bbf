#pragma once

#include "usb/ClientDriver.h"

// A driver's host with no connections: what the driver would forward to a
// server is released, and no device has facts to look up.
class NoDriverHost : public ClientDriverHost {
public:
    bool sendToConnection(uint16_t, uint8_t*, Retype) override { return false; }
    bool traceMessages() override { return false; }
    wxString connectionLookupText(uint16_t) override { return wxString(); }
    bool lookupDeviceFacts(uint16_t, uint32_t, DeviceFacts&) override { return false; }
};
