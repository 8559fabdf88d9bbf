// Letter case of protocol text folds the ASCII letters only: under a Turkish
// locale, where the framework's own casing turns "i" into "İ" and "I" into
// "ı", and in the locale the tests run in.

#include <gtest/gtest.h>

#include "core/AsciiCase.h"
#include "support/MadeLocale.h"

namespace {

void expectAsciiFolding()
{
    const struct {
        const char* text;
        const char* upper;
        const char* lower;
    } cases[] = {
        {"list", "LIST", "list"},
        {"auto use device,pi.1", "AUTO USE DEVICE,PI.1", "auto use device,pi.1"},
        {"onClientAfterBind.0403.6001", "ONCLIENTAFTERBIND.0403.6001", "onclientafterbind.0403.6001"},
        {"MINT:7574|/Certs/I.pem", "MINT:7574|/CERTS/I.PEM", "mint:7574|/certs/i.pem"},
        // Letters outside ASCII are no part of a protocol word: left alone.
        {"ı İ é Ä ß", "ı İ é Ä ß", "ı İ é Ä ß"},
        {"", "", ""},
    };
    for (const auto& c : cases) {
        const wxString text = wxString::FromUTF8(c.text);
        EXPECT_EQ(asciiUpper(text), wxString::FromUTF8(c.upper)) << c.text;
        EXPECT_EQ(asciiLower(text), wxString::FromUTF8(c.lower)) << c.text;
    }
    EXPECT_TRUE(equalsIgnoringAsciiCase("PILAB", "pilab"));
    EXPECT_TRUE(equalsIgnoringAsciiCase("true", "TRUE"));
    EXPECT_FALSE(equalsIgnoringAsciiCase(wxString::FromUTF8("pılab"), "PILAB"));
    EXPECT_FALSE(equalsIgnoringAsciiCase("pilab", "pilab2"));
    // Characters 32 apart that are not a letter pair stay different.
    EXPECT_FALSE(equalsIgnoringAsciiCase("host[1]", "host{1}"));
    EXPECT_FALSE(equalsIgnoringAsciiCase("a@b", "a`b"));
}

TEST(AsciiCaseTest, FoldsAsciiLettersOnlyInTheTestsLocale)
{
    expectAsciiFolding();
}

TEST(AsciiCaseTest, FoldsAsciiLettersOnlyUnderATurkishLocale)
{
    std::string why;
    const auto inTurkish = MadeLocale::switchTo("tr_TR", why);
    if (!inTurkish)
        GTEST_SKIP() << "no Turkish locale can be made here: " << why;
    // The locale is in force: the framework's casing is its, not ASCII's.
    ASSERT_EQ(wxString("i").Upper(), wxString::FromUTF8("İ"));
    ASSERT_EQ(wxString("I").Lower(), wxString::FromUTF8("ı"));
    expectAsciiFolding();
}

} // namespace
