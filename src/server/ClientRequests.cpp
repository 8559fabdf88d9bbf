/*
 * Turns typed values into ready-to-queue request messages, and answers a few questions about which
 * server may get one. Each builder allocates through ServerMessage::create, then fills in fields
 * at the layout's offsets, which count from the start of the message and not of its payload. The
 * caller owns the returned pointer and must queue or release it. Texts go out as UTF-8, so lengths
 * are in bytes, not characters.
 */
#include "server/ClientRequests.h"

#include <cstring>

#include <mbedtls/md5.h>

#include "core/ByteOrder.h"
#include "core/ClientRequestLayout.h"
#include "core/MessageTypes.h"
#include "core/ServerMessage.h"
#include "core/Utf8Text.h"
#include "core/AsciiCase.h"

namespace {

// The length is passed on explicitly, so a zero character inside the text does not cut it short.
std::string utf8(const wxString& text)
{
    const wxScopedCharBuffer bytes = text.utf8_str();
    return std::string(bytes.data(), bytes.length());
}

// Writes no terminator and leaves the rest of the field as it was, relying on the zero-filled
// message to pad a shorter text.
void copyField(uint8_t* field, const std::string& bytes, size_t limit)
{
    // At most limit bytes, cut before a character that would not fit whole.
    std::memcpy(field, bytes.data(), utf8PrefixLength(bytes.data(), bytes.size(), limit));
}

} // namespace

uint8_t* buildHeaderOnlyRequest(uint8_t type, uint32_t address)
{
    return ServerMessage::create(type, 0, address);
}

uint8_t* buildTextRequest(uint8_t type, const wxString& text)
{
    const std::string bytes = utf8(text);
    // The extra byte is the terminator, already zero from create: "abc" gives a payload of 4
    // bytes, of which 3 are copied.
    uint8_t* m = ServerMessage::create(type, uint32_t(bytes.size() + 1));
    if (m != nullptr)
        std::memcpy(ServerMessage::payload(m), bytes.data(), bytes.size());
    return m;
}

uint8_t* buildOpaqueRequest(uint8_t type, const uint8_t* data, uint32_t length)
{
    // With null data the message still has the full length, and its payload stays zero.
    uint8_t* m = ServerMessage::create(type, length);
    if (m != nullptr && length > 0 && data != nullptr)
        std::memcpy(ServerMessage::payload(m), data, length);
    return m;
}

uint8_t* buildNicknameRequest(uint16_t idVendor, uint16_t idProduct, uint32_t address, const wxString& nickname,
                              const wxString& deviceSerial)
{
    namespace at = nicknameRequestLayout;
    uint8_t* m = ServerMessage::create(MSG_SET_DEVICE_NICKNAME, at::payload);
    if (m == nullptr)
        return nullptr;
    putU16(m + at::idVendor, idVendor);
    putU16(m + at::idProduct, idProduct);
    putU32(m + at::address, address);
    copyField(m + at::nickname, utf8(nickname), at::nicknameMaxBytes);
    copyField(m + at::deviceSerial, utf8(deviceSerial), at::deviceSerialMaxBytes);
    return m;
}

uint8_t* buildIgnoreDeviceRequest(uint16_t idVendor, uint16_t idProduct, bool qualifyBySerial,
                                  const wxString& deviceSerial)
{
    namespace at = ignoreDeviceRequestLayout;
    uint8_t* m = ServerMessage::create(MSG_IGNORE_DEVICE, at::payload);
    if (m == nullptr)
        return nullptr;
    putU16(m + at::idVendor, idVendor);
    putU16(m + at::idProduct, idProduct);
    m[at::qualifyBySerial] = qualifyBySerial ? 1 : 0;
    // Without the flag the serial is dropped and its field stays zero, even if the caller passed
    // one.
    if (qualifyBySerial)
        copyField(m + at::deviceSerial, utf8(deviceSerial), at::deviceSerialWidth);
    return m;
}

uint8_t* buildPortPowerRequest(uint32_t address, bool on)
{
    uint8_t* m = ServerMessage::create(MSG_PORT_POWER_CONTROL, portPowerRequestLayout::payload, address);
    if (m != nullptr)
        putU32(m + portPowerRequestLayout::on, on ? 1 : 0);
    return m;
}

uint8_t* buildToggleFarlumeRequest(bool on)
{
    uint8_t* m = ServerMessage::create(MSG_TOGGLE_FARLUME, toggleFarlumeRequestLayout::payload);
    if (m != nullptr)
        m[toggleFarlumeRequestLayout::on] = on ? 1 : 0;
    return m;
}

uint8_t* buildSendToGadgetRequest(uint32_t address, uint16_t targetConnectionId)
{
    uint8_t* m = ServerMessage::create(MSG_SEND_TO_GADGET, sendToGadgetRequestLayout::payload, address);
    if (m != nullptr)
        putU16(m + sendToGadgetRequestLayout::targetConnectionId, targetConnectionId);
    return m;
}

std::string md5Hex(const std::string& bytes)
{
    unsigned char digest[16];
    mbedtls_md5_ret(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
    static const char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(32);
    for (unsigned char b : digest) {
        // High half first, so that 0x3c becomes "3c" and a byte below 16 keeps its leading zero.
        out += hex[b >> 4];
        out += hex[b & 15];
    }
    return out;
}

uint8_t* buildUseWithPasswordRequest(uint32_t address, const wxString& text)
{
    wxString prefix;
    wxString password = text;
    // The first backslash splits the text, so a password may contain further ones: "a\b\c" gives
    // prefix "a" and password "b\c". With none, the whole text is the password and the prefix
    // stays empty.
    const int backslash = text.Find('\\');
    if (backslash != wxNOT_FOUND) {
        prefix = text.Left(size_t(backslash));
        password = text.Mid(size_t(backslash) + 1);
    }
    const std::string digits = md5Hex(utf8(password));
    const std::string prefixBytes = utf8(prefix);
    namespace at = useWithPasswordRequestLayout;
    // The prefix has no terminator; only the payload length tells where it ends. For "lab\pw" that
    // is the digest's width plus 3.
    uint8_t* m = ServerMessage::create(MSG_USE_DEVICE_WITH_PASSWORD, uint32_t(at::digestWidth + prefixBytes.size()),
                                       address);
    if (m == nullptr)
        return nullptr;
    // digits holds exactly 32 characters, so digestWidth must not be larger.
    std::memcpy(m + at::digest, digits.data(), at::digestWidth);
    std::memcpy(m + at::prefix, prefixBytes.data(), prefixBytes.size());
    return m;
}

bool serverTakesIgnoreDevice(uint8_t major, uint8_t minor, uint8_t revision)
{
    // A lower part counts only when those above it are equal: 2.4.2 fails, while 2.4.3, 2.5.0 and
    // 3.0.0 pass.
    return major > 2 || (major == 2 && minor > 4) || (major == 2 && minor == 4 && revision > 2);
}

bool serverTakesGadgetQuery(uint8_t major, uint8_t minor, uint8_t revision)
{
    // 4.8.0 itself fails; 4.8.1, 4.9.0 and 5.0.0 pass.
    return major > 4 || (major == 4 && minor > 8) || (major == 4 && minor == 8 && revision > 0);
}

bool renameByHostPortMatches(const RenameTarget& target, const wxString& host, int port)
{
    if (target.transportPort != port)
        return false;
    // transportHost counts only here. Once the server has given a name, a rename addressed to the
    // text the connection was made with matches only if that text equals the name or the peer
    // address.
    if (target.serverHostname.empty())
        return equalsIgnoringAsciiCase(target.transportHost, host);
    if (equalsIgnoringAsciiCase(target.serverHostname, host))
        return true;
    // Compared exactly, so another spelling of the same numeric address does not match.
    return target.peerAddress == host;
}
