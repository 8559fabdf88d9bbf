/*
 * Answers the driver's requests by forwarding them to the application: messages and lookup texts
 * go through its connection manager, device facts come from its records. A missing application is
 * checked for on each call, and so is a missing manager where one is needed; the answer is then
 * false or an empty text.
 */
#include "app/ApplicationDriverHost.h"

#include "app/ConnectionRecords.h"
#include "app/LocalApplication.h"
#include "server/Connection.h"
#include "server/ConnectionManager.h"

bool ApplicationDriverHost::sendToConnection(uint16_t connectionId, uint8_t* message, Retype retype)
{
    ConnectionManager* manager = application != nullptr ? application->connectionManager() : nullptr;
    // Without a manager the message is neither queued nor released here.
    if (manager == nullptr)
        return false;
    // The map lock keeps the connection alive until its send queue has the
    // message.
    return manager->withConnection(connectionId, [message, retype](Connection& connection) {
        // Retyping comes before queueMsg, so what enters the queue already has the form for this
        // server's version. A null retype queues the message unchanged.
        if (retype != nullptr) {
            ServerVersion version;
            version.major = connection.serverMajor.load();
            version.minor = connection.serverMinor.load();
            version.revision = connection.serverRevision.load();
            retype(message, version);
        }
        connection.queueMsg(message);
    });
}

bool ApplicationDriverHost::traceMessages()
{
    return application != nullptr && application->tracesMessages();
}

wxString ApplicationDriverHost::connectionLookupText(uint16_t connectionId)
{
    ConnectionManager* manager = application != nullptr ? application->connectionManager() : nullptr;
    return manager != nullptr ? manager->getConnectionLookupText(connectionId) : wxString();
}

bool ApplicationDriverHost::lookupDeviceFacts(uint16_t connectionId, uint32_t address, DeviceFacts& out)
{
    if (application == nullptr)
        return false;
    bool found = false;
    out.deviceSerial =
        application->records().lookupDeviceSerialAndIds(connectionId, address, out.idVendor, out.idProduct, found);
    if (!found)
        return false;
    // found is passed on again, and its value after this second lookup is the result. out may
    // therefore have been written to even when false is returned.
    application->records().lookupDeviceParentHub(connectionId, address, out.parentHubAddress,
                                                 out.parentHubContainerID, out.parentHubContainerIDPrefix,
                                                 out.parentHubPort, found);
    return found;
}
