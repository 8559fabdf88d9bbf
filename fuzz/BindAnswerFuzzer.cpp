// libFuzzer target: a server's answer to a bind request, through the Linux
// driver's handling of it against a stand-in vhci_hcd (status files in the
// kernel's text, attach and detach taken in memory): the result and the speed
// byte, the choice of hub and the speed the kernel is told, the descriptor
// block and the endpoint kinds the driver derives from it for every endpoint
// address, the server-chosen name in the message it shows. The message is
// exactly as long as it says, so that reading past it is caught.
//
// Aborts when the kernel is told another speed code than the speed byte
// gives, a SuperSpeed device (speed byte 3) reaches a kernel without the
// SuperSpeed hub, a device goes to a hub of the wrong kind, an endpoint's
// kind is not one of the three, or asking twice gives another kind.
//
// Input: a flag byte (bit 0: a kernel before the SuperSpeed hub; bit 1: the
// attach write fails; bit 2: the message ends after the descriptors given),
// the device address, a result byte (below 0xf0: 1, accepted; else its value
// as a signed number), the speed byte, the configuration the device is in
// then (0: the first), the name's length and bytes, and the start of the
// descriptor block (the rest is zero).

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include <wx/event.h>

#include "FuzzFramework.h"
#include "core/ByteOrder.h"
#include "core/MessageTypes.h"
#include "core/ServerMessage.h"
#include "support/FakeDrivers.h"
#include "usb/LinuxClientDriver.h"

namespace {

constexpr int portsPerHub = 8;

// The controller's sysfs files: every port free, high-speed ports 0-7 and
// SuperSpeed ports 8-15 (one hub of 8 before 4.13).
class StandInKernel : public KernelPlatform {
public:
    explicit StandInKernel(bool superSpeedHub) : superSpeedHub(superSpeedHub) {}

    bool kernelRelease(std::string& release, int&) override
    {
        release = superSpeedHub ? "6.1.0-fuzz" : "4.9.0-fuzz";
        return true;
    }
    FileResult readFile(const std::string& file, char* buffer, size_t capacity) override
    {
        FileResult r;
        std::string text;
        if (file.size() >= 7 && file.compare(file.size() - 7, 7, "/status") == 0) {
            if (superSpeedHub) {
                text = "hub port sta spd dev      sockfd local_busid\n";
                for (int i = 0; i < 2 * portsPerHub; ++i) {
                    char line[80];
                    std::snprintf(line, sizeof line, "%s  %04d 004 000 00000000 000000 0-0\n",
                                  i < portsPerHub ? "hs" : "ss", i);
                    text += line;
                }
            } else {
                text = "prt sta spd bus dev socket           local_busid\n";
                for (int i = 0; i < portsPerHub; ++i) {
                    char line[80];
                    std::snprintf(line, sizeof line, "%03d 004 000 000 000 0000000000000000 0-0\n", i);
                    text += line;
                }
            }
        } else {
            r.failed = Step::open;
            r.error = ENOENT;
            return r;
        }
        r.bytes = std::min(capacity, text.size());
        std::memcpy(buffer, text.data(), r.bytes);
        return r;
    }
    FileResult writeFile(const std::string& file, const char* text, size_t length) override
    {
        FileResult r;
        const std::string line(text, length);
        if (file.size() >= 7 && file.compare(file.size() - 7, 7, "/attach") == 0) {
            ++attaches;
            unsigned port = 0, devid = 0, speed = 0;
            int fd = -1;
            if (std::sscanf(line.c_str(), "%u %d %u %u", &port, &fd, &devid, &speed) != 4)
                std::abort();
            attachedSpeed = speed;
            attachedPort = int(port);
            if (failAttach) {
                r.failed = Step::transfer;
                r.error = EINVAL;
            }
        }
        r.bytes = length;
        return r;
    }

    const bool superSpeedHub;
    bool failAttach = false;
    int attaches = 0;
    unsigned attachedSpeed = 0;
    int attachedPort = -1;
};

class Driver : public LinuxClientDriver {
public:
    Driver(wxEvtHandler* bus, StandInKernel* kernel, const std::string& name)
        : LinuxClientDriver(bus, std::unique_ptr<ClientDriverHost>(new NoDriverHost), kernel)
    {
        listenName = name;
    }

    // The transmit thread's part: this thread is the only one that binds.
    void bindAnswer(uint8_t* m, uint16_t connectionId) { handleBindAck(m, connectionId); }

    bool attached(uint64_t key)
    {
        std::lock_guard<std::mutex> lock(deviceRecordsMutex);
        return deviceRecords.count(key) != 0;
    }
    void setConfiguration(uint64_t key, uint32_t configuration)
    {
        std::lock_guard<std::mutex> lock(deviceRecordsMutex);
        deviceRecords[key].configuration = configuration;
    }
    int kindOf(uint64_t key, uint8_t endpoint) { return transferKindOf(key, endpoint); }

    void unbind(uint32_t address, uint16_t connectionId)
    {
        uint8_t* m = ServerMessage::create(MSG_UNBIND_ACK, 4, address);
        handleDeviceUnbindAckMsg(m, connectionId);
        ServerMessage::release(m);
        handleConnectionClosed(connectionId);
    }
};

// One driver for one input, on a kernel of the kind the input asks for;
// stopped (its listener, transmit thread and device readers joined) and gone
// when the input returns, with whatever it posted deleted, so that an input
// leaves nothing behind for the fuzzer's leak check to count and a saved
// input runs as it ran.
struct World {
    wxEvtHandler bus;
    StandInKernel kernel;
    Driver driver;
    explicit World(bool old)
        : kernel(!old), driver(&bus, &kernel, std::string(1, '\0') + "qb-bind-answer-fuzz-" + std::to_string(getpid()))
    {
        if (!driver.start())
            std::abort();
    }
    ~World()
    {
        driver.stop();
        bus.DeletePendingEvents();
    }
};

const uint8_t endpoints[] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x0f, 0x10, 0x7f,
                             0x80, 0x81, 0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x8f, 0x90, 0xff};

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    startFramework();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 6 || size > 70000)
        return 0;
    const uint8_t flags = data[0];
    const uint32_t address = data[1];
    const int32_t result = data[2] < 0xf0 ? 1 : int32_t(int8_t(data[2]));
    const uint8_t speed = data[3];
    const uint8_t configuration = data[4];
    const size_t nameLength = std::min<size_t>(data[5], size - 6);
    const uint8_t* name = data + 6;
    const uint8_t* block = name + nameLength;
    const size_t blockGiven = std::min(size - 6 - nameLength, LinuxClientDriver::descriptorBlockSize);

    const size_t total = (flags & 4) ? LinuxClientDriver::bindAckDescriptorOffset + blockGiven
                                     : LinuxClientDriver::bindAckNameOffset + nameLength;
    auto* m = static_cast<uint8_t*>(std::calloc(1, total));
    if (m == nullptr)
        return 0;
    m[ServerMessage::typeOffset] = MSG_BIND_ACK;
    ServerMessage::setAddress(m, address);
    ServerMessage::setPayloadLength(m, uint32_t(total - ServerMessage::headerSize));
    putI32(m + LinuxClientDriver::bindAckResultOffset, result);
    m[LinuxClientDriver::bindAckSpeedOffset] = speed;
    std::memcpy(m + LinuxClientDriver::bindAckDescriptorOffset, block, blockGiven);
    if (!(flags & 4))
        std::memcpy(m + LinuxClientDriver::bindAckNameOffset, name, nameLength);

    const bool old = (flags & 1) != 0;
    World world(old);
    StandInKernel& kernel = world.kernel;
    Driver& driver = world.driver;
    kernel.failAttach = (flags & 2) != 0;
    const uint16_t connectionId = 1;
    const uint64_t key = ClientDriver::deviceKey(connectionId, address);

    driver.bindAnswer(m, connectionId);
    std::free(m);

    if (kernel.attaches > 0) {
        const bool superSpeed = speed >= LinuxClientDriver::bindAckSuperSpeed;
        const unsigned wanted = superSpeed ? LinuxClientDriver::kernelSuperSpeedCode : speed + 1u;
        // An old kernel refuses a SuperSpeed device before any attach; a
        // faster speed byte is handed on and the kernel turns it down.
        if (kernel.attachedSpeed != wanted || (old && speed == LinuxClientDriver::bindAckSuperSpeed))
            std::abort();
        if (!old && (kernel.attachedPort >= portsPerHub) != superSpeed)
            std::abort();
    }
    if (driver.attached(key)) {
        if (configuration != 0)
            driver.setConfiguration(key, configuration);
        for (uint8_t endpoint : endpoints) {
            const int kind = driver.kindOf(key, endpoint);
            if (kind != -1 && kind != int(usbip::kindBulk) && kind != int(usbip::kindInterrupt) &&
                kind != int(usbip::kindIsochronous))
                std::abort();
            if (driver.kindOf(key, endpoint) != kind)
                std::abort();
        }
    }
    driver.unbind(address, connectionId);
    return 0;
}
