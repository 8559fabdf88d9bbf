/*
 * Passes each question of the command channel on to the part of the application that answers it:
 * texts come from the reports, device and connection lookups from the records, start-up facts from
 * the application itself. No answer is kept here, so each call asks afresh.
 */
#include "app/ApplicationIPCHost.h"

#include "app/ClientReports.h"
#include "app/ConnectionRecords.h"
#include "app/LocalApplication.h"

wxString ApplicationIPCHost::getDeviceListText()
{
    return app.reports().getDeviceListText();
}

wxString ApplicationIPCHost::getServerInfoText(const wxString& serverName)
{
    return app.reports().getServerInfoText(serverName);
}

wxString ApplicationIPCHost::getClientStateXml()
{
    return app.reports().getClientStateXml();
}

bool ApplicationIPCHost::findDevice(uint16_t connectionId, uint32_t address, DeviceEvent& device,
                                    ConnectionEvent& connection)
{
    return app.records().findDevice(connectionId, address, device, &connection);
}

bool ApplicationIPCHost::resolveHostName(const wxString& hostname, uint16_t& connectionId)
{
    return app.records().findConnectionByHostname(hostname, connectionId);
}

bool ApplicationIPCHost::autoFindOnStart()
{
    return app.startsWithAutoFind();
}

void ApplicationIPCHost::setDeleteConfigOnExit()
{
    app.setDeleteConfigOnExit();
}

wxString ApplicationIPCHost::invocationName()
{
    return app.invocationName();
}

void ApplicationIPCHost::prepareUseWithPassword(uint32_t, uint16_t)
{
    // A granted device is attached only when a driver exists.
    app.ensureClientDriver();
}
