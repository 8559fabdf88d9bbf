/*
 * Tests the code that writes mDNS questions and reads the replies. Datagrams are put together byte
 * by byte with Wire, then the stages are checked one by one: building a question, reading names,
 * collecting the records of a reply in an MdnsAnswer, and deciding whether that answer names a
 * usable server. A last group sends whole datagrams, valid, damaged and random, through the reader
 * in one call. Much of it is about limits, because lengths, counts and name pointers all come from
 * the network.
 */
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "discovery/MdnsCodec.h"
#include "discovery/MdnsTestWire.h"

namespace {

using mdnstest::Bytes;
using mdnstest::Wire;
using mdnstest::instancePtr;
using mdnstest::rdata;
using mdnstest::reply;
using mdnstest::srvData;
using mdnstest::txtData;

const Bytes ipv4Bytes = {192, 0, 2, 10};
const Bytes ipv6Bytes = {0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};

// The fields of an MdnsAnswer as strings, so that a whole result can be compared and printed at
// once.
struct Parsed {
    std::string ipv4, ipv6;
    unsigned port;
    std::string txt, ptr;
    bool operator==(const Parsed& o) const
    {
        return ipv4 == o.ipv4 && ipv6 == o.ipv6 && port == o.port && txt == o.txt && ptr == o.ptr;
    }
};

std::ostream& operator<<(std::ostream& out, const Parsed& p)
{
    return out << "{v4 '" << p.ipv4 << "', v6 '" << p.ipv6 << "', port " << p.port << ", txt '" << p.txt << "', ptr '"
               << p.ptr << "'}";
}

// Runs one datagram through parseReply. The answer is filled with junk first, so a field
// clearAnswer missed would show up in the comparison. The checks for a zero byte come before the
// return because the strings built there read up to the terminator.
Parsed parse(const Bytes& bytes)
{
    mdns::MdnsAnswer answer;
    std::memset(&answer, 0x5a, sizeof answer); // clearAnswer must really clear
    mdns::clearAnswer(answer);
    mdns::parseReply(bytes.data(), bytes.size(), answer);
    EXPECT_NE(std::memchr(answer.ipv4Text, 0, sizeof answer.ipv4Text), nullptr);
    EXPECT_NE(std::memchr(answer.txtText, 0, sizeof answer.txtText), nullptr);
    EXPECT_NE(std::memchr(answer.ptrName, 0, sizeof answer.ptrName), nullptr);
    return {answer.ipv4Text, answer.ipv6Text, answer.port, answer.txtText, answer.ptrName};
}

// Names are read back with a final dot, so the expected text has one as well.
const char* const office = "Office._qbusb._tcp.local.";

// PTR, TXT, SRV and A in the answer section, as a legacy unicast reply has them.
Wire fullReply()
{
    return reply(4)
        .record(mdnstest::typePTR, instancePtr("Office"))
        .record(mdnstest::typeTXT, txtData("SERIAL=QB-0001"))
        .record(mdnstest::typeSRV, srvData(7575))
        .record(mdnstest::typeA, ipv4Bytes);
}

} // namespace

TEST(MdnsQuestion, BytesForBothServiceTypesAndBothReplyModes)
{
    struct Case {
        const char* serviceType;
        bool fromMdnsPort;
        Bytes expected;
    };
    // The question is a 12-byte header announcing one question, then the name, type 12 (PTR) and
    // the class. The top bit of the class, 0x8001 instead of 1, asks for a unicast reply; it is
    // left out when the question is sent from the mDNS port. In the long case the cut takes away
    // the "._tcp" part too, since the first label alone has 37 bytes.
    const Case cases[] = {
        {"_qbusb._tcp", false, Wire().u16(0).u16(0).u16(1).u16(0).u16(0).u16(0).name("_qbusb._tcp.local").u16(12).u16(0x8001).b},
        {"_qbusb._tcp", true, Wire().u16(0).u16(0).u16(1).u16(0).u16(0).u16(0).name("_qbusb._tcp.local").u16(12).u16(1).b},
        {"_ssl_qbusb._tcp", false, Wire().u16(0).u16(0).u16(1).u16(0).u16(0).u16(0).name("_ssl_qbusb._tcp.local").u16(12).u16(0x8001).b},
        // cut to 31 bytes before ".local." is added
        {"_abcdefghijklmnopqrstuvwxyz0123456789._tcp", false,
         Wire().u16(0).u16(0).u16(1).u16(0).u16(0).u16(0).name("_abcdefghijklmnopqrstuvwxyz0123.local").u16(12).u16(0x8001).b},
        // an empty label would end the name early: it is left out
        {"_a.._tcp", false, Wire().u16(0).u16(0).u16(1).u16(0).u16(0).u16(0).name("_a._tcp.local").u16(12).u16(0x8001).b},
    };
    for (const Case& c : cases) {
        uint8_t buffer[mdns::bufferSize];
        size_t n = mdns::buildQuestion(mdns::questionName(c.serviceType), c.fromMdnsPort, buffer, sizeof buffer);
        EXPECT_EQ(Bytes(buffer, buffer + n), c.expected) << c.serviceType << (c.fromMdnsPort ? " from 5353" : "");
    }
    // The plain type gives 19 bytes of name: 35 in all.
    uint8_t buffer[64];
    // Each label costs one byte more than its text: 7 for _qbusb, 5 for _tcp, 6 for local and 1
    // for the closing zero make 19. With the 12-byte header and 4 bytes of type and class that is
    // 35, so a buffer of 34 must give 0 rather than a cut question.
    EXPECT_EQ(mdns::buildQuestion("_qbusb._tcp.local.", false, buffer, sizeof buffer), 35u);
    EXPECT_EQ(mdns::buildQuestion("_qbusb._tcp.local.", false, buffer, 34), 0u) << "a buffer too small";
    EXPECT_EQ(mdns::buildQuestion(std::string(64, 'x') + ".local.", false, buffer, sizeof buffer), 0u)
        << "a label over 63 bytes";
}

TEST(MdnsReply, RecordsOfOneDatagram)
{
    struct Case {
        const char* what;
        Bytes bytes;
        Parsed expected;
    };
    Wire full = fullReply();
    // The same split over the sections, as a multicast reply has them.
    // No question: the PTR record's own name sits at offset 12 and the later
    // names point to it.
    Wire sections = Wire()
                        .header(0, 1, 1, 2)
                        .name("_qbusb._tcp.local")
                        .u16(mdnstest::typePTR).u16(1).u32(120).u16(7 + 2)
                        .label("Office").pointer(12)
                        .pointer(12).u16(mdnstest::typeAAAA).u16(1).u32(120).u16(16);
    sections.b.insert(sections.b.end(), ipv6Bytes.begin(), ipv6Bytes.end());
    sections.record(mdnstest::typeSRV, srvData(7576)).record(mdnstest::typeA, ipv4Bytes);
    // Fits the single length byte of a TXT string, but is far longer than the 36 characters that
    // are kept.
    std::string txt200(200, 't');
    // Later records replace earlier ones, but an address of the wrong length or all zeros is
    // ignored, so the earlier one stays. A short SRV differs: it resets the port to 0. Its port is
    // bytes 4 and 5 (0x1d97 is 7575), yet fewer than 8 bytes are not accepted. TXT or PTR data
    // that cannot be used leaves the previous text. When the datagram breaks off, what was read
    // before that point is kept.
    const Case cases[] = {
        {"PTR TXT SRV A", full.b, {"192.0.2.10", "", 7575, "SERIAL=QB-0001", office}},
        {"answer, authority and additional sections", sections.b, {"192.0.2.10", "fd00::2", 7576, "", office}},
        {"shorter than a header", Bytes(full.b.begin(), full.b.begin() + 11), {"", "", 0, "", ""}},
        {"the last A record wins",
         reply(3).record(mdnstest::typeA, {10, 0, 0, 1}).record(mdnstest::typeA, ipv4Bytes).record(mdnstest::typeSRV, srvData(1)).b,
         {"192.0.2.10", "", 1, "", ""}},
        {"an A record of 3 bytes is no address",
         reply(2).record(mdnstest::typeA, ipv4Bytes).record(mdnstest::typeA, {1, 2, 3}).b, {"192.0.2.10", "", 0, "", ""}},
        {"an A record of 5 bytes is no address", reply(1).record(mdnstest::typeA, {1, 2, 3, 4, 5}).b, {"", "", 0, "", ""}},
        {"0.0.0.0 and :: are no addresses",
         reply(2).record(mdnstest::typeA, {0, 0, 0, 0}).record(mdnstest::typeAAAA, Bytes(16, 0)).b, {"", "", 0, "", ""}},
        {"an AAAA record of 4 bytes is no address", reply(1).record(mdnstest::typeAAAA, ipv4Bytes).b, {"", "", 0, "", ""}},
        {"an SRV of 6 bytes sets the port to 0",
         reply(2).record(mdnstest::typeSRV, srvData(7575)).record(mdnstest::typeSRV, {0, 0, 0, 0, 0x1d, 0x97}).b,
         {"", "", 0, "", ""}},
        {"an SRV of exactly 8 bytes gives its port", reply(1).record(mdnstest::typeSRV, {0, 1, 0, 2, 0x1d, 0x97, 0, 0}).b,
         {"", "", 7575, "", ""}},
        {"a TXT string of 200 bytes keeps 36 and leaves the PTR name",
         reply(2).record(mdnstest::typePTR, instancePtr("Office")).record(mdnstest::typeTXT, rdata(Wire().label(txt200))).b,
         {"", "", 0, std::string(36, 't'), office}},
        {"a TXT length byte past the data is cut to the data",
         reply(1).record(mdnstest::typeTXT, rdata(Wire().u8(30).text("abc"))).b, {"", "", 0, "abc", ""}},
        {"empty TXT data changes nothing",
         reply(2).record(mdnstest::typeTXT, txtData("keep")).record(mdnstest::typeTXT, {}).b, {"", "", 0, "keep", ""}},
        {"a PTR of one byte changes nothing",
         reply(2).record(mdnstest::typePTR, instancePtr("Office")).record(mdnstest::typePTR, {0}).b, {"", "", 0, "", office}},
        {"a PTR whose target cannot be read changes nothing",
         reply(2).record(mdnstest::typePTR, instancePtr("Office")).record(mdnstest::typePTR, {3, 'a', 'b'}).b,
         {"", "", 0, "", office}},
        {"a record whose data runs past the datagram is not read",
         [] {
             // Announces 5 bytes of data with only 4 following, so the record is refused for its
             // length before its type matters.
             Wire w = reply(1).pointer(12).u16(mdnstest::typeA).u16(1).u32(120).u16(5);
             w.b.insert(w.b.end(), ipv4Bytes.begin(), ipv4Bytes.end());
             return w.b;
         }(),
         {"", "", 0, "", ""}},
        {"a record cut in its fixed part ends the section",
         [] {
             // The second record stops after its class, without a time to live or data length. The
             // port 9 from the first one must survive.
             Wire w = reply(2).record(mdnstest::typeSRV, srvData(9)).pointer(12).u16(mdnstest::typeA).u16(1);
             return w.b;
         }(),
         {"", "", 9, "", ""}},
        {"more answers announced than present", reply(9).record(mdnstest::typeSRV, srvData(9)).b, {"", "", 9, "", ""}},
        {"a question whose name cannot be skipped ends the parse",
         Wire().header(1, 1).u8(0xc0).u8(0xff).u16(12).u16(1).record(mdnstest::typeSRV, srvData(9)).b, {"", "", 0, "", ""}},
        {"a question cut before its type and class ends the parse",
         Wire().header(1, 0).name("_qbusb._tcp.local").u16(12).b, {"", "", 0, "", ""}},
        {"other types are passed over",
         reply(3).record(5, {1, 2, 3, 4}).record(13, {0}).record(mdnstest::typeSRV, srvData(4)).b,
         {"", "", 4, "", ""}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(parse(c.bytes), c.expected) << c.what;
}

TEST(MdnsReply, NamesWithCompressionAndTheirLimits)
{
    struct Case {
        const char* what;
        Bytes bytes;
        size_t offset;
        bool ok;
        std::string dotted;
        size_t end; // where skipName leaves the offset
    };
    // A chain of n pointers from offset 0, each to the next, ending in "a.b".
    auto chain = [](int n) {
        Wire w;
        for (int i = 0; i < n; ++i)
            w.pointer(unsigned(2 * (i + 1)));
        w.name("a.b");
        return w.b;
    };
    // Gives n labels of one letter, which take 2n + 1 bytes with the closing zero: 129 for n = 64.
    auto labels = [](int n) {
        Wire w;
        for (int i = 0; i < n; ++i)
            w.label("x");
        return w.u8(0).b;
    };
    Wire twoNames = Wire().name("local").label("svc").pointer(0); // "svc" + pointer at offset 7
    // Five labels of 63 characters, the longest a label can be, take 5 * 64 + 1 = 321 bytes. As
    // dotted text they are 320 characters, and the cut at 255 falls right after the fourth label,
    // before its dot.
    Wire longName;
    for (int i = 0; i < 5; ++i)
        longName.label(std::string(63, char('a' + i)));
    longName.u8(0);
    std::string full;
    for (int i = 0; i < 5; ++i)
        full += std::string(63, char('a' + i)) + ".";
    std::string x64;
    for (int i = 0; i < 64; ++i)
        x64 += "x.";
    // The end offset is where the record goes on, not where a pointer led: for "svc" at offset 7
    // it is 13, after 4 bytes of label and 2 of pointer, and for the chain of 16 it is 2. A text
    // cut at 255 characters still skips the whole name. Length bytes of 64 and 0x80 are neither
    // labels (at most 63) nor pointers (both top bits set), so they fail.
    const Case cases[] = {
        {"plain labels", Wire().name("a.bc").b, 0, true, "a.bc.", 6},
        {"the root name", {0}, 0, true, "", 1},
        {"a pointer after a label", twoNames.b, 7, true, "svc.local.", 13},
        {"16 pointers in a row", chain(16), 0, true, "a.b.", 2},
        {"17 pointers in a row", chain(17), 0, false, "", 0},
        {"a pointer to itself", Wire().pointer(0).b, 0, false, "", 0},
        {"a label and a pointer back to it: 64 labels at most", Wire().label("a").pointer(0).b, 0, false, "", 0},
        {"64 labels", labels(64), 0, true, x64, 129},
        {"65 labels", labels(65), 0, false, "", 0},
        {"a pointer outside the datagram", Wire().label("a").pointer(3).b, 0, false, "", 0},
        {"a pointer cut in half", Wire().label("a").u8(0xc0).b, 0, false, "", 0},
        {"a label past the end", Wire().u8(5).text("abc").b, 0, false, "", 0},
        {"no terminating zero", Wire().label("abc").b, 0, false, "", 0},
        {"a length byte of 64", Wire().u8(64).text(std::string(64, 'a')).u8(0).b, 0, false, "", 0},
        {"a length byte of 0x80", Wire().u8(0x80).u8(0).b, 0, false, "", 0},
        {"an offset at the end", Wire().name("a").b, 3, false, "", 0},
        {"a long name is cut at 255 characters", longName.b, 0, true, full.substr(0, 255), 321},
    };
    for (const Case& c : cases) {
        // skipName moves the offset it is given, so it gets a copy and the case's own value stays
        // usable for readName.
        size_t offset = c.offset;
        EXPECT_EQ(mdns::skipName(c.bytes.data(), c.bytes.size(), offset), c.ok) << c.what;
        EXPECT_EQ(offset, c.ok ? c.end : c.offset) << c.what << " (a failed skip leaves the offset)";
        // The root name must give an empty text, which shows that readName replaces old content
        // instead of adding to it.
        std::string dotted = "junk";
        EXPECT_EQ(mdns::readName(c.bytes.data(), c.bytes.size(), c.offset, dotted), c.ok) << c.what;
        if (c.ok) {
            EXPECT_EQ(dotted, c.dotted) << c.what;
        }
    }
}

TEST(MdnsReply, APtrNameWithACompressionLoopYieldsNothing)
{
    // The PTR target is "Office" followed by a pointer to itself.
    Wire w = reply(2).record(mdnstest::typeSRV, srvData(7575));
    // The record's fixed part takes 12 bytes: 2 for the name pointer, 2 each for type and class, 4
    // for the time to live and 2 for the length. The data therefore starts 12 bytes on, and the
    // pointer behind "Office" leads back there without end. The port read before it must remain.
    size_t target = w.size() + 12;
    w.pointer(12).u16(mdnstest::typePTR).u16(1).u32(120).u16(9).label("Office").pointer(unsigned(target));
    EXPECT_EQ(parse(w.b), (Parsed{"", "", 7575, "", ""}));
}

namespace {

// Fills an answer directly, without a datagram. Each copy leaves the last byte of its field alone,
// so the zero from clearAnswer ends a text that fills the field.
mdns::MdnsAnswer answerOf(const char* ipv4, const char* ipv6, uint16_t port, const char* ptr, const char* txt)
{
    mdns::MdnsAnswer a;
    mdns::clearAnswer(a);
    std::strncpy(a.ipv4Text, ipv4, sizeof a.ipv4Text - 1);
    std::strncpy(a.ipv6Text, ipv6, sizeof a.ipv6Text - 1);
    a.port = port;
    std::strncpy(a.txtText, txt, sizeof a.txtText - 1);
    std::strncpy(a.ptrName, ptr, sizeof a.ptrName - 1);
    return a;
}

} // namespace

TEST(MdnsReply, WhichAnswersNameAServerAndHowItIsReached)
{
    struct Case {
        const char* what;
        mdns::MdnsAnswer answer;
        const char* serviceType;
        bool preferIPv6;
        bool found;
        const char* host;
        bool tls;
        const char* lookupText;
    };
    const char* q = "_qbusb._tcp";
    const char* sslPtr = "Lab._ssl_qbusb._tcp.local.";
    // A server needs a port other than 0, an address and a PTR name ending exactly in the question
    // name, final dot included. preferIPv6 only settles the order when both addresses exist; the
    // other one is used if the preferred is missing. TLS follows from "SSL" in capitals in the PTR
    // name, not from the port or the service type. A PTR name that is not valid UTF-8 is refused,
    // while a TXT text merely loses a character cut at its end.
    const Case cases[] = {
        {"IPv4, port and PTR", answerOf("192.0.2.10", "", 7575, office, "SERIAL=1"), q, false, true, "192.0.2.10", false, "SERIAL=1"},
        {"IPv4 first without preferIPv6", answerOf("192.0.2.10", "fd00::2", 7575, office, ""), q, false, true, "192.0.2.10", false, ""},
        {"IPv6 first with preferIPv6", answerOf("192.0.2.10", "fd00::2", 7575, office, ""), q, true, true, "fd00::2", false, ""},
        {"preferIPv6 without an IPv6 address", answerOf("192.0.2.10", "", 7575, office, ""), q, true, true, "192.0.2.10", false, ""},
        {"IPv6 only", answerOf("", "fd00::2", 7575, office, ""), q, false, true, "fd00::2", false, ""},
        {"IPv6 only with port 0", answerOf("", "fd00::2", 0, office, ""), q, false, false, "", false, ""},
        {"IPv4 with port 0", answerOf("192.0.2.10", "fd00::2", 0, office, ""), q, false, false, "", false, ""},
        {"no address", answerOf("", "", 7575, office, "x"), q, false, false, "", false, ""},
        {"no PTR", answerOf("192.0.2.10", "", 7575, "", ""), q, false, false, "", false, ""},
        {"a PTR of another service", answerOf("192.0.2.10", "", 7575, "Office._other._tcp.local.", ""), q, false, false, "", false, ""},
        {"the service name without the final dot", answerOf("192.0.2.10", "", 7575, "Office._qbusb._tcp.local", ""), q, false, false, "", false, ""},
        {"the suffix test is exact: letter case counts", answerOf("192.0.2.10", "", 7575, "Office._QBUSB._tcp.local.", ""), q, false, false, "", false, ""},
        // _ssl_qbusb._tcp.local. ends with _qbusb._tcp.local.
        {"the plain search takes TLS-type answers", answerOf("192.0.2.10", "", 7574, sslPtr, ""), q, false, true, "192.0.2.10", false, ""},
        {"TLS only with SSL in the name", answerOf("192.0.2.10", "", 7574, sslPtr, ""), "_ssl_qbusb._tcp", false, true, "192.0.2.10", false, ""},
        {"SSL in the instance name", answerOf("192.0.2.10", "", 7574, "SSL Lab._ssl_qbusb._tcp.local.", ""), "_ssl_qbusb._tcp", false, true, "192.0.2.10", true, ""},
        {"ssl in lower case is not SSL", answerOf("192.0.2.10", "", 7574, "ssl lab._qbusb._tcp.local.", ""), q, false, true, "192.0.2.10", false, ""},
        {"the TLS search refuses plain answers", answerOf("192.0.2.10", "", 7575, office, ""), "_ssl_qbusb._tcp", false, false, "", false, ""},
        {"a PTR name that is not UTF-8", answerOf("192.0.2.10", "", 7575, "Of\xff""fice._qbusb._tcp.local.", ""), q, false, false, "", false, ""},
        {"a UTF-8 TXT text", answerOf("192.0.2.10", "", 7575, office, "B\xc3\xbcro"), q, false, true, "192.0.2.10", false, "B\xc3\xbcro"},
        // 35 bytes, then the first byte of a two-byte character: the cut one is dropped
        {"a TXT text cut inside a character", answerOf("192.0.2.10", "", 7575, office, "12345678901234567890123456789012345\xc3"), q, false, true, "192.0.2.10", false, "12345678901234567890123456789012345"},
    };
    for (const Case& c : cases) {
        mdns::FoundServer found;
        // Must stop the test on a mismatch: the checks below would otherwise read a result that
        // was never filled in.
        ASSERT_EQ(mdns::evaluateAnswer(c.answer, mdns::questionName(c.serviceType), c.preferIPv6, found), c.found)
            << c.what;
        if (!c.found)
            continue;
        EXPECT_EQ(found.host, wxString::FromUTF8(c.host)) << c.what;
        EXPECT_EQ(found.port, c.answer.port) << c.what;
        EXPECT_EQ(found.useSSL, c.tls) << c.what;
        EXPECT_EQ(found.lookupText, wxString::FromUTF8(c.lookupText)) << c.what;
    }
}

TEST(MdnsReply, FullReplyTurnsIntoOneServer)
{
    Wire w = fullReply();
    // Both searches accept it (the TLS one would refuse it: not its type),
    // once per preferIPv6 setting.
    EXPECT_EQ(mdns::readReplyForFuzzing(w.b.data(), w.size()), 2);
}

// Random damage to a valid reply and plain noise: the reader must stay
// inside the datagram (the sanitizer builds check) and end every time.
TEST(MdnsReply, SurvivesDamagedAndRandomDatagrams)
{
    Wire w = fullReply();
    // The fixed seed gives the same datagrams on every run, so a failure can be repeated.
    std::mt19937 random(20240611);
    for (int round = 0; round < 20000; ++round) {
        Bytes bytes = w.b;
        // Between 1 and 6 bytes are overwritten; the same place may be hit twice.
        int flips = 1 + int(random() % 6);
        for (int i = 0; i < flips; ++i) {
            size_t at = random() % bytes.size();
            // Pointers and length bytes are the interesting damage.
            const uint8_t picks[] = {0xc0, 0xff, 0x3f, 0x40, 0x00, uint8_t(random())};
            bytes[at] = picks[random() % 6];
        }
        // The length left is anything from 0 to the full size, so datagrams cut in the middle of a
        // record and whole ones both occur.
        bytes.resize(random() % (bytes.size() + 1));
        mdns::readReplyForFuzzing(bytes.data(), bytes.size());
    }
    for (int round = 0; round < 2000; ++round) {
        Bytes bytes(random() % 600);
        for (uint8_t& b : bytes)
            b = uint8_t(random());
        // Bytes 6 and 7 of the header are the answer count, high byte first. Noise there could
        // announce up to 65535 records; this keeps it between 0 and 7. The size check keeps the
        // writes inside short datagrams, which are left as they are.
        if (bytes.size() >= 12)
            bytes[6] = 0, bytes[7] = uint8_t(random() % 8);
        mdns::readReplyForFuzzing(bytes.data(), bytes.size());
    }
    // With no data at all the null pointer must not be read, and no server may be counted.
    EXPECT_EQ(mdns::readReplyForFuzzing(nullptr, 0), 0);
}
