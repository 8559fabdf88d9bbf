#include <string>

#include <gtest/gtest.h>

#include "core/StringPayload.h"
#include "core/Utf8Text.h"
#include "support/TestSupport.h"

namespace {

// Bytes from outside decode to a text that can always be written back as
// UTF-8: the framework's reader alone takes the 4-byte forms above U+10FFFF,
// which its writer refuses with an assertion and an empty text, and the
// encoded surrogates, which its writer passes on as they came.
TEST(Utf8Text, SurrogatesAndFormsAboveTheLastCodePointAreInvalid)
{
    struct Case {
        const char* what;
        std::string bytes;
        size_t characters; // 0: invalid
    } cases[] = {
        {"the last code point", "\xF4\x8F\xBF\xBF", 1},
        {"just above it", "\xF4\x90\x80\x80", 0},
        {"inside a text", "a\xF4\x93\x90\x9E" "b", 0},
        {"the first surrogate", "\xED\xA0\x80", 0},
        {"the last surrogate", "\xED\xBF\xBF", 0},
        {"a surrogate inside a text", "USE,hub\xED\xA0\x80.1", 0},
        {"just below the surrogates", "\xED\x9F\xBF", 1},
        {"just above them", "\xEE\x80\x80", 1},
        {"not UTF-8 at all", "\xFF\xFE", 0},
        {"ordinary text", "gr\xC3\xBC\xC3\x9F", 4},
    };
    const int assertions = assertionCount.load();
    for (const Case& c : cases) {
        const wxString text = utf8Text(c.bytes.data(), c.bytes.size());
        EXPECT_EQ(text.length(), c.characters) << c.what;
        EXPECT_EQ(std::string(text.utf8_str()), c.characters != 0 ? c.bytes : std::string()) << c.what;
        EXPECT_EQ(utf8Text(c.bytes.c_str()), text) << c.what;
    }
    // A server name in such bytes still shows, read as Latin-1.
    const std::string name = "hub\xF4\x93\x90\x9E";
    const wxString shown = utf8OrLatin1(name.data(), name.size());
    EXPECT_EQ(shown.length(), name.size());
    EXPECT_EQ(shown.utf8_str().length(), name.size() + 4);
    EXPECT_EQ(assertionCount.load(), assertions);
}

// A character reference in an injected payload is decoded by the XML reader
// into the same bytes.
TEST(Utf8Text, PayloadTextsOutsideUnicodeAreInvalid)
{
    const int assertions = assertionCount.load();
    StringPayload above;
    ASSERT_TRUE(above.deserialise("<StringPayload eventId=\"1\" string=\"x&#x13441E;\"/>"));
    EXPECT_EQ(above.string, "");
    StringPayload surrogate;
    ASSERT_TRUE(surrogate.deserialise("<StringPayload eventId=\"1\" string=\"x&#xD800;\"/>"));
    EXPECT_EQ(surrogate.string, "");
    StringPayload last;
    ASSERT_TRUE(last.deserialise("<StringPayload eventId=\"1\" string=\"x&#x10FFFF;\"/>"));
    EXPECT_EQ(std::string(last.string.utf8_str()), "x\xF4\x8F\xBF\xBF");
    EXPECT_EQ(assertionCount.load(), assertions);
}

} // namespace
