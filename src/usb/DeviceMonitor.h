#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>

#include <wx/event.h>
#include <wx/string.h>

#include "core/WakeEvent.h"
#include "core/WorkerThread.h"

class KernelPlatform;

// The kernel device monitor. When a used device is attached to vhci_hcd the
// kernel creates local devices for it; the monitor watches the kernel's device
// events, recognises a serial port, a video capture device and a sound
// capture device below vhci_hcd, finds the vhci_hcd port each hangs on and
// posts an added event (OSDeviceAddedPayload). The client driver binds the
// local device to the server device on that port.
//
// The monitor runs on its own thread from the console controller's
// construction to its destruction. It only reads the kernel, the controller's
// sysfs status and /dev, and posts events.

// What one monitor works with. Null members mean the program's own: the real
// kernel and the application's event bus; stop must be set. wake, when set,
// is a descriptor the stopper makes readable after setting stop (a
// WakeEvent's): the monitor waits on it beside the kernel's socket and sees
// the stop at once.
struct DeviceMonitorSetup {
    KernelPlatform* platform = nullptr;
    wxEvtHandler* bus = nullptr;
    std::atomic<bool>* stop = nullptr;
    int wake = -1;
};

// Without a wake descriptor: the longest wait for the next kernel event
// before the stop flag is looked at again.
constexpr int deviceMonitorPollMs = 500;
// Bytes of one kernel event that are read: its summary line comes first.
constexpr size_t deviceMonitorBufferSize = 512;

// Entry of the monitor thread; argument is a DeviceMonitorSetup kept alive by
// the caller until the thread has ended. It ends once its stop flag is set
// and its wake descriptor signalled, or, without one, within one poll
// time-out of the flag being set. Returns null.
void* linuxMonitoringThreadRoutine(void* argument);

// One monitor thread, its stop flag and its wake-up. start and stop are
// called by one owner thread (the console controller's, for the program's
// monitor).
class DeviceMonitor {
public:
    // setup.stop and setup.wake are ignored: the monitor has its own; the
    // platform's waitInputOrWake does its waiting.
    explicit DeviceMonitor(const DeviceMonitorSetup& setup = DeviceMonitorSetup());
    // Stops and joins a thread still running.
    ~DeviceMonitor();
    DeviceMonitor(const DeviceMonitor&) = delete;
    DeviceMonitor& operator=(const DeviceMonitor&) = delete;

    // Starts the thread unless it runs: 0, or the error number of a thread
    // start the system refused.
    int start();
    // Sets the flag, wakes the thread and joins it; nothing when none runs.
    void stop();
    bool running() const { return thread.joinable(); }

private:
    DeviceMonitorSetup setup;
    std::atomic<bool> stopFlag{false};
    WakeEvent wake;
    WorkerThread thread;
};

// The console controller's two steps for the program's monitor (the real
// kernel and the application's bus): start it, and stop and join it.
int startDeviceMonitor();
void stopDeviceMonitor();
bool deviceMonitorRunning();

// One datagram from the kernel-event socket, as the monitor handles it:
// length bytes of data, sent from the given netlink port id. Posts at most
// one added event on bus.
void processKernelEvent(const char* data, size_t length, uint32_t senderPortId, KernelPlatform& platform,
                        wxEvtHandler* bus);

// The vhci_hcd port, plus 1 and reduced to its low 8 bits, that the device of
// an event text ("add@/devices/platform/vhci_hcd.0/usb3/3-1/...") hangs on,
// read from the controller's status in sysfs; 0 when it is not found.
uint16_t findVhciPortOfDevice(const std::string& text, KernelPlatform& platform);

// True when the event text names a capture pcm device of a sound card: the
// whole text matches the ECMAScript expression ".*/sound/card./pcm.*c".
bool isSoundCaptureDevice(const std::string& text);
