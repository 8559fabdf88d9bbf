#pragma once

#include "ipc/IPCHost.h"

class LocalApplication;

// The command channel's view of the running program: the reports, the
// connection records, a few start-up facts, and the driver a granted device
// needs.
class ApplicationIPCHost : public IPCHost {
public:
    explicit ApplicationIPCHost(LocalApplication& app) : app(app) {}

    wxString getDeviceListText() override;
    wxString getServerInfoText(const wxString& serverName) override;
    wxString getClientStateXml() override;
    bool findDevice(uint16_t connectionId, uint32_t address, DeviceEvent& device, ConnectionEvent& connection) override;
    bool resolveHostName(const wxString& hostname, uint16_t& connectionId) override;
    bool autoFindOnStart() override;
    void setDeleteConfigOnExit() override;
    wxString invocationName() override;
    void prepareUseWithPassword(uint32_t address, uint16_t connectionId) override;

private:
    LocalApplication& app;
};
