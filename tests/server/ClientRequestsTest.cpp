/*
 * Compares the client's request messages, byte for byte, with layouts written out by hand, and
 * checks which server versions take certain requests and when a rename meant for a host and port
 * applies to a connection. A built message goes through a helper that copies its bytes and
 * releases it, so the checks work on plain vectors. Expected messages are put together from a
 * 33-byte header and a payload. Password digests are checked against the system's md5sum as an
 * independent source, so that test needs the tool and a shell.
 */
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/ByteOrder.h"
#include "core/MessageTypes.h"
#include "core/ServerMessage.h"
#include "server/ClientRequests.h"
#include "server/ProtocolHandler.h"
#include "support/TestSupport.h"

namespace {

// Takes over the message: the length is read from the message itself, so the copy must come before
// the release, and the pointer must not be used afterwards.
std::vector<uint8_t> take(uint8_t* m)
{
    std::vector<uint8_t> bytes(m, m + ServerMessage::totalSize(m));
    ServerMessage::release(m);
    return bytes;
}

// A header of the given type, address and payload length; all else zero.
std::vector<uint8_t> header(uint8_t type, uint32_t address, uint32_t payloadLength)
{
    std::vector<uint8_t> h(33, 0);
    h[0] = type;
    // The address fills bytes 25 to 28 and the payload length bytes 29 to 32, so a payload starts
    // at byte 33.
    putU32(&h[25], address);
    putU32(&h[29], payloadLength);
    return h;
}

// The first part is taken by value, so it can be extended without changing the caller's vector and
// calls can be nested.
std::vector<uint8_t> cat(std::vector<uint8_t> a, const std::vector<uint8_t>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Adds no terminating zero; rows that expect one append it themselves.
std::vector<uint8_t> ascii(const std::string& s)
{
    return std::vector<uint8_t>(s.begin(), s.end());
}

// What the system's md5sum says of the bytes.
std::string md5sumOf(const std::string& bytes)
{
    TempDir dir;
    {
        // The inner scope closes the stream, which writes out its buffer before md5sum opens the
        // file.
        std::ofstream out(dir.file("in"), std::ios::binary);
        out << bytes;
    }
    std::string command = "md5sum < '" + dir.file("in") + "'";
    FILE* p = popen(command.c_str(), "r");
    if (p == nullptr)
        return "";
    char line[128] = {};
    // If the shell cannot run md5sum nothing arrives on the pipe, and the result is an empty
    // string, which the caller's length check catches.
    if (std::fgets(line, sizeof line, p) == nullptr)
        line[0] = 0;
    pclose(p);
    // The digest is the first 32 characters; the file name column after it is cut off.
    return std::string(line).substr(0, 32);
}

} // namespace

TEST(RequestLayout, SmallRequestsByteForByte)
{
    struct Case {
        const char* what;
        uint8_t* message;
        std::vector<uint8_t> expected;
    };
    const Case cases[] = {
        {"use device", buildHeaderOnlyRequest(MSG_USE_DEVICE, 7), header(25, 7, 0)},
        {"autoprobe without address", buildHeaderOnlyRequest(MSG_AUTOPROBE_OFF, 0), header(87, 0, 0)},
        {"port power on", buildPortPowerRequest(0x0A, true), cat(header(48, 0x0A, 4), {1, 0, 0, 0})},
        {"port power off", buildPortPowerRequest(0x0A, false), cat(header(48, 0x0A, 4), {0, 0, 0, 0})},
        {"rendezvous on", buildToggleFarlumeRequest(true), cat(header(75, 0, 1), {1})},
        {"send to gadget", buildSendToGadgetRequest(0x55, 0x0203), cat(header(91, 0x55, 2), {3, 2})},
        {"device command", buildTextRequest(MSG_DEVICE_COMMAND, "reset"),
         cat(header(47, 0, 6), {'r', 'e', 's', 'e', 't', 0})},
        {"client text, UTF-8", buildTextRequest(MSG_CLIENT_TEXT, wxString::FromUTF8("\xC3\xA9")),
         cat(header(80, 0, 3), {0xC3, 0xA9, 0})},
        {"empty client text", buildTextRequest(MSG_CLIENT_TEXT, ""), cat(header(80, 0, 1), {0})},
        {"remote exec", buildOpaqueRequest(MSG_REMOTE_EXEC, (const uint8_t*)"\x01\x00\x02", 3),
         cat(header(56, 0, 3), {1, 0, 2})},
        {"empty encrypted request", buildOpaqueRequest(MSG_ENCRYPTED_REQUEST, nullptr, 0), header(69, 0, 0)},
        {"rename", ProtocolHandler::buildRenameServerMessage("Hub"), cat(header(40, 0, 3), ascii("Hub"))},
        {"rename to nothing", ProtocolHandler::buildRenameServerMessage(""), header(40, 0, 0)},
        {"add reverse client", ProtocolHandler::buildReverseClientMessage(true, "10.0.0.5", 7573),
         cat(header(62, 0, 14), cat(ascii("10.0.0.5:7573"), {0}))},
        {"remove reverse client, UTF-8 host",
         ProtocolHandler::buildReverseClientMessage(false, wxString::FromUTF8("h\xC3\xB6st"), 1),
         cat(header(63, 0, 8), {'h', 0xC3, 0xB6, 's', 't', ':', '1', 0})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Must come before take(), which reads through the pointer.
        ASSERT_NE(c.message, nullptr);
        EXPECT_EQ(take(c.message), c.expected);
    }
}

// The payload is 2 + 2 + 4 bytes of numbers, a 64-byte text field at 41 and a 128-byte one at 105:
// 200 in all, 233 with the header. Both texts are cut to leave room for a terminating zero, so 70
// letters become 63 and 200 become 127.
TEST(RequestLayout, Nickname)
{
    std::vector<uint8_t> m = take(buildNicknameRequest(0x1234, 0x5678, 0x0A0B0C0D, wxString(70, 'n'), ""));
    ASSERT_EQ(m.size(), 233u);
    EXPECT_EQ(std::vector<uint8_t>(m.begin(), m.begin() + 33), header(42, 0, 200));
    EXPECT_EQ(getU16(&m[33]), 0x1234);
    EXPECT_EQ(getU16(&m[35]), 0x5678);
    EXPECT_EQ(getU32(&m[37]), 0x0A0B0C0Du);
    EXPECT_EQ(std::string(m.begin() + 41, m.begin() + 104), std::string(63, 'n'));
    EXPECT_EQ(m[104], 0);
    EXPECT_EQ(std::vector<uint8_t>(m.begin() + 105, m.end()), std::vector<uint8_t>(128, 0));

    m = take(buildNicknameRequest(1, 2, 3, "nick", wxString(200, 's')));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&m[41])), "nick");
    EXPECT_EQ(std::string(m.begin() + 105, m.begin() + 232), std::string(127, 's'));
    EXPECT_EQ(m[232], 0);

    // A cut never splits a character: 62 ASCII bytes and a two-byte letter
    // leave 62 bytes, not 63 with half a letter.
    m = take(buildNicknameRequest(1, 2, 3, wxString(62, 'a') + wxString::FromUTF8("\xC3\xA9"), ""));
    // Byte 62 of the field is where the first half of the two-byte letter would have landed.
    EXPECT_EQ(m[41 + 61], 'a');
    EXPECT_EQ(m[41 + 62], 0);
}

// The payload is 2 + 2 + 1 + 128 = 133 bytes, 166 with the header. Unlike the nickname fields, the
// text may fill all 128 bytes, so a reader must stop at the field's end and not look for a zero.
TEST(RequestLayout, IgnoreDevice)
{
    std::vector<uint8_t> m = take(buildIgnoreDeviceRequest(0x1111, 0x2222, true, wxString(128, 'x')));
    ASSERT_EQ(m.size(), 166u);
    EXPECT_EQ(std::vector<uint8_t>(m.begin(), m.begin() + 33), header(61, 0, 133));
    EXPECT_EQ(getU16(&m[33]), 0x1111);
    EXPECT_EQ(getU16(&m[35]), 0x2222);
    EXPECT_EQ(m[37], 1);
    EXPECT_EQ(std::string(m.begin() + 38, m.end()), std::string(128, 'x'));   // no terminator when full

    // With the flag off the text is left out, but its field stays in the message as 128 zeros, so
    // the size does not change.
    m = take(buildIgnoreDeviceRequest(0x1111, 0x2222, false, "SERIAL"));
    EXPECT_EQ(m[37], 0);
    EXPECT_EQ(std::vector<uint8_t>(m.begin() + 38, m.end()), std::vector<uint8_t>(128, 0));
}

// The payload is 32 hex digits followed by the prefix without a terminator. The prefix is what
// stands before the first backslash, and the digest covers only what follows it, as UTF-8. "A\"
// before the password thus gives 33 + 32 + 1 = 66 bytes.
TEST(RequestLayout, UseWithPasswordDigestMatchesMd5sum)
{
    const std::string password = "s3cr\xC3\xABt";   // UTF-8 bytes of the text
    const std::string digits = md5sumOf(password);
    // Stops here when md5sum gave nothing, as every later comparison rests on its output.
    ASSERT_EQ(digits.size(), 32u) << "md5sum is needed for this test";
    EXPECT_EQ(md5Hex(password), digits);
    EXPECT_EQ(md5Hex(""), md5sumOf(""));

    struct Case {
        wxString text;
        std::string digest;
        std::string prefix;
    };
    const wxString pw = wxString::FromUTF8(password.c_str());
    const Case cases[] = {
        {pw, digits, ""},
        {"A\\" + pw, digits, "A"},
        {"\\" + pw, digits, ""},
        {"pre\\fix\\" + pw, md5sumOf("fix\\" + password), "pre"},   // split at the first backslash
        {"", md5sumOf(""), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.utf8_string());
        std::vector<uint8_t> m = take(buildUseWithPasswordRequest(0x99, c.text));
        ASSERT_EQ(m.size(), 33 + 32 + c.prefix.size());
        EXPECT_EQ(std::vector<uint8_t>(m.begin(), m.begin() + 33),
                  header(66, 0x99, uint32_t(32 + c.prefix.size())));
        EXPECT_EQ(std::string(m.begin() + 33, m.begin() + 65), c.digest);
        EXPECT_EQ(std::string(m.begin() + 65, m.end()), c.prefix);
    }
}

TEST(RequestGates, ServerVersions)
{
    struct Case {
        uint8_t major, minor, revision;
        bool ignore, gadgets;
    };
    // Versions compare by major, then minor, then revision, with the first request taken from
    // 2.4.3 and the second from 4.8.1. So 2.5.0 passes the first gate although its revision is
    // below 3, and 4.7.200 fails the second despite its high revision.
    const Case cases[] = {
        {2, 4, 2, false, false}, {2, 4, 3, true, false}, {2, 5, 0, true, false}, {2, 3, 9, false, false},
        {3, 0, 0, true, false},  {1, 9, 9, false, false}, {4, 8, 0, true, false}, {4, 8, 1, true, true},
        {4, 9, 0, true, true},   {5, 0, 0, true, true},   {4, 7, 200, true, false}, {0, 0, 0, false, false},
    };
    for (const Case& c : cases) {
        // The casts make the parts print as numbers; a uint8_t would be streamed as a character.
        SCOPED_TRACE(testing::Message() << int(c.major) << "." << int(c.minor) << "." << int(c.revision));
        EXPECT_EQ(serverTakesIgnoreDevice(c.major, c.minor, c.revision), c.ignore);
        EXPECT_EQ(serverTakesGadgetQuery(c.major, c.minor, c.revision), c.gadgets);
    }
}

TEST(RequestAddressing, RenameByHostAndPort)
{
    struct Case {
        const char* what;
        RenameTarget target;
        wxString host;
        int port;
        bool matches;
    };
    // A target lists the server's name, its numeric address, the lookup host and the port, which
    // must be equal in every case. With a server name, the host must equal that name regardless of
    // case, or the address exactly; without one, only the lookup host counts, regardless of case.
    const Case cases[] = {
        {"server name, other case", {"Hub.Local", "10.0.0.5", "10.0.0.5", 7575}, "hub.local", 7575, true},
        {"server name, other port", {"hub.local", "10.0.0.5", "hub.local", 7575}, "hub.local", 7576, false},
        {"numeric address", {"hub.local", "10.0.0.5", "x", 7575}, "10.0.0.5", 7575, true},
        {"numeric address, other port", {"hub.local", "10.0.0.5", "x", 7575}, "10.0.0.5", 1, false},
        {"lookup host ignored once the server named itself", {"hub.local", "10.0.0.5", "alias", 7575}, "alias",
         7575, false},
        {"address compared exactly", {"hub.local", "fe80::a", "x", 7575}, "FE80::A", 7575, false},
        {"no server name: lookup host", {"", "10.0.0.5", "Alias.Example", 7575}, "alias.example", 7575, true},
        {"no server name: not the address", {"", "10.0.0.5", "alias", 7575}, "10.0.0.5", 7575, false},
        {"no server name, other port", {"", "", "alias", 7575}, "alias", 7574, false},
        {"prefix is not equal", {"", "", "alias", 7575}, "alia", 7575, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(renameByHostPortMatches(c.target, c.host, c.port), c.matches) << c.what;
}
