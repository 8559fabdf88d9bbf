/*
 * Pins the XML form in which event payloads travel: the exact element serialise writes for an
 * event id, and how deserialise turns such an element back into fields. One test compares whole
 * strings, another sends awkward characters both ways, and the rest feed handwritten elements to
 * check number wrapping, the strict bool reading and the refusal of malformed text.
 */
#include <gtest/gtest.h>

#include "core/AddressConnIdStringPayload.h"
#include "core/IgnoreDevicePayload.h"
#include "core/QualifiedAddressPayload.h"
#include "core/ReversePayload.h"
#include "core/StringPayload.h"
#include "core/ToggleAutoUsePayload.h"
#include "core/ToggleFarlumePayload.h"

namespace {

TEST(PayloadXml, ExactElementText)
{
    QualifiedAddressPayload q;
    q.address = 7;
    q.connectionId = 3;
    // The event id is the argument of serialise, not a field. Attribute order and the final
    // newline are part of the comparison.
    EXPECT_EQ(q.serialise(57), "<QualifiedAddressPayload eventId=\"57\" address=\"7\" connectionId=\"3\"/>\n");

    ToggleAutoUsePayload t;
    t.serverSerial = "S";
    t.idProduct = 2;
    t.idVendor = 1;
    t.state = 3;
    // Fields left unset are still written, as empty strings or 0.
    EXPECT_EQ(t.serialise(-1), "<ToggleAutoUsePayload eventId=\"-1\" serverSerial=\"S\" serverName=\"\" "
                               "serverInterfaceName=\"\" idProduct=\"2\" idVendor=\"1\" address=\"0\" "
                               "connectionId=\"0\" state=\"3\"/>\n");

    ToggleFarlumePayload f;
    f.on = true;
    f.serverSerial = "X";
    EXPECT_EQ(f.serialise(94), "<ToggleFarlumePayload eventId=\"94\" serverSerial=\"X\" on=\"true\"/>\n");

    ReversePayload r;
    r.clientPort = -1;
    // A port of -1 is written as unsigned 32 bits: 2^32 - 1 = 4294967295.
    EXPECT_NE(r.serialise(74).Find("clientPort=\"4294967295\""), wxNOT_FOUND);
}

TEST(PayloadXml, TextsRoundTripEscaped)
{
    AddressConnIdStringPayload a;
    // Above 2147483647, so a signed 32-bit reading would show up here.
    a.address = 4000000000u;
    a.connectionId = 65535;
    a.string = wxString::FromUTF8("say \"hi\" & <go> 'now' – grüß");
    AddressConnIdStringPayload b;
    ASSERT_TRUE(b.deserialise(a.serialise(80)));
    EXPECT_EQ(b.address, a.address);
    EXPECT_EQ(b.connectionId, a.connectionId);
    EXPECT_EQ(b.string, a.string);
}

TEST(PayloadXml, NumberAndBoolReadingRules)
{
    // Numbers are cut to the width of the field: 4294967298 - 2^32 = 2, and 65537 - 65536 = 1.
    // Leading blanks and trailing letters are ignored; a missing or non-numeric value gives 0.
    struct Case {
        const char* attrs;
        uint32_t address;
        uint16_t connectionId;
    } cases[] = {
        {"address=\"7\" connectionId=\"3\"", 7, 3},
        {"address=\"4294967296\" connectionId=\"65537\"", 0, 1},
        {"address=\"4294967298\" connectionId=\"-1\"", 2, 65535},
        {"address=\"12abc\" connectionId=\" 42x\"", 12, 42},
        {"connectionId=\"abc\"", 0, 0},
    };
    for (const Case& c : cases) {
        QualifiedAddressPayload q;
        ASSERT_TRUE(q.deserialise(wxString::Format("<QualifiedAddressPayload eventId=\"1\" %s/>", c.attrs)));
        EXPECT_EQ(q.address, c.address) << c.attrs;
        EXPECT_EQ(q.connectionId, c.connectionId) << c.attrs;
    }
    for (auto value : {"TRUE", "1", "yes", ""}) {
        IgnoreDevicePayload i;
        // Starts as true, so a false afterwards must come from reading the attribute.
        i.qualifyBySerial = true;
        ASSERT_TRUE(i.deserialise(wxString::Format("<IgnoreDevicePayload qualifyBySerial=\"%s\"/>", value)));
        EXPECT_FALSE(i.qualifyBySerial) << value;
    }
    IgnoreDevicePayload yes;
    ASSERT_TRUE(yes.deserialise("<IgnoreDevicePayload qualifyBySerial=\"true\"/>"));
    EXPECT_TRUE(yes.qualifyBySerial);
}

TEST(PayloadXml, BadDocumentsChangeNothing)
{
    for (auto text : {"", "<QualifiedAddressPayload address=\"1\"", "<!-- only a comment -->",
                      "<a x=\"1\" x=\"2\"/>", "not xml"}) {
        StringPayload s;
        s.string = "kept";
        EXPECT_FALSE(s.deserialise(text)) << text;
        EXPECT_EQ(s.string, "kept");
    }
    // Another class's element: what matches by name is read, the rest is empty.
    AddressConnIdStringPayload a;
    a.string = "old";
    ASSERT_TRUE(a.deserialise("<QualifiedAddressPayload eventId=\"57\" address=\"9\" connectionId=\"2\"/>"));
    EXPECT_EQ(a.address, 9u);
    EXPECT_TRUE(a.string.empty());
}

} // namespace
