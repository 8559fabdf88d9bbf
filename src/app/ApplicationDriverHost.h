#pragma once

#include "usb/ClientDriver.h"

class LocalApplication;

// The driver's view of the running program: the application's connection
// manager for sending, its trace switch, and its records of devices.
class ApplicationDriverHost : public ClientDriverHost {
public:
    // application may be null: then nothing can be sent or looked up.
    explicit ApplicationDriverHost(LocalApplication* application) : application(application) {}

    bool sendToConnection(uint16_t connectionId, uint8_t* message, Retype retype) override;
    bool traceMessages() override;
    wxString connectionLookupText(uint16_t connectionId) override;
    bool lookupDeviceFacts(uint16_t connectionId, uint32_t address, DeviceFacts& out) override;

private:
    LocalApplication* application;
};
