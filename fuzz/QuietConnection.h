#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <thread>

#include <wx/event.h>

#include "FuzzSettings.h"
#include "server/Connection.h"
#include "server/ProtocolHandler.h"
#include "server/TCPTransport.h"
#include "usb/DriverSlotAnswers.h"

// A connection to a server that never speaks, made once for the whole run
// (its four threads cost more than most inputs) and quiet between inputs:
// it pings only every 255 s and never gives up on the silence, and a thread
// here reads and drops whatever it sends, so that a send is written at once
// on the sender's thread and nothing waits or piles up. The protocol handlers
// the inputs make read it and send through it; what it posts is the caller's
// to delete after every input (events()).
class QuietConnection {
public:
    explicit QuietConnection(uint16_t connectionId)
    {
        settings.writeConfigInt("/Transport/PingInterval", 255, false);
        settings.writeConfigInt("/Transport/PingTimeout", 1 << 30, false);
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
            std::abort();
        serverEnd = fds[1];
        drain = std::thread([fd = serverEnd] {
            char buffer[4096];
            while (recv(fd, buffer, sizeof buffer, 0) > 0) {
            }
        });
        connection = std::make_unique<Connection>(connectionId, "fuzz",
                                                  new TCPTransport(fds[0], nullptr, "fuzz-host", 7575, false),
                                                  &settings, &noAnswers, ProtocolHandler::factory(), &bus);
    }
    QuietConnection(const QuietConnection&) = delete;
    QuietConnection& operator=(const QuietConnection&) = delete;

    Connection* get() const { return connection.get(); }
    wxEvtHandler& events() { return bus; }

private:
    SettingsInMemory settings;
    // Nothing comes from the server, so nothing goes to a driver.
    ClientDriver* noDriver = nullptr;
    DriverSlotAnswers noAnswers{noDriver};
    wxEvtHandler bus;   // the connection's own events; never processed
    int serverEnd = -1;
    std::thread drain;
    std::unique_ptr<Connection> connection;
};
