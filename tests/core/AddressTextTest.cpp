/*
 * Checks the text handling of typed addresses: splitting host from port, recognising a
 * dash-separated address by length and characters, and taking the brackets off an IPv6 host. The
 * table tests run each row through one function and print the input text when a row fails. The
 * last test chains two steps, since the split leaves the brackets on the host and the strip has to
 * follow it.
 */
#include <string>

#include <gtest/gtest.h>

#include "core/AddressText.h"

namespace {

TEST(SplitHostPort, HostAndPortOfTypedAddresses)
{
    struct Case {
        const char* text;
        const char* host;
        // 7575 is expected when no port separator is found; a separator with no number after it
        // gives 0, so "host" yields 7575 but "host:" yields 0.
        int32_t port;
    } cases[] = {
        {"10.1.2.3:7000", "10.1.2.3", 7000},
        {"10.1.2.3", "10.1.2.3", 7575},
        {" \t10.1.2.3:7000\r\n\v\f", "10.1.2.3", 7000},
        {"  server.example  ", "server.example", 7575},
        {"[fe80::1]:7600", "[fe80::1]", 7600},
        {"[fe80::1]", "[fe80::1]", 7575},
        {"  [fe80::1%eth0]:7600 ", "[fe80::1%eth0]", 7600},
        {"[fe80::1]:", "[fe80::1]", 0},
        {"fe80::1", "fe80::1", 7575},
        {"::1", "::1", 7575},
        {"fe80::1:7000", "fe80::1:7000", 7575}, // a bare IPv6 address keeps every colon
        {":7000", "", 7000},
        {"host:7000x", "host", 7000},
        {"host: 7000", "host", 7000},           // strtol skips leading blanks
        {"host:+12", "host", 12},
        {"host:-1", "host", -1},
        {"host:", "host", 0},
        {"host:abc", "host", 0},
        {"host :7000", "host ", 7000},           // only the outer white space goes
        {"", "", 7575},
        {"   ", "", 7575},
        {"grün.example:8000", "grün.example", 8000},
    };
    for (const Case& c : cases) {
        // Start values that no row expects, so a call that leaves either output unset fails.
        wxString host = "unchanged";
        int32_t port = -99;
        splitHostPort(wxString::FromUTF8(c.text), host, port);
        EXPECT_EQ(host, wxString::FromUTF8(c.host)) << c.text;
        EXPECT_EQ(port, c.port) << c.text;
    }
}

TEST(IsFarlumeAddress, LengthsAndCharacters)
{
    // The dash overwrites one letter, so length counts it: address(21) is ten letters, a dash and
    // ten letters. dashAt must be below length.
    auto address = [](size_t length, size_t dashAt = 10) {
        std::string text(length, 'a');
        text[dashAt] = '-';
        return wxString(text);
    };
    EXPECT_FALSE(isFarlumeAddress(address(20)));
    EXPECT_TRUE(isFarlumeAddress(address(21)));
    EXPECT_TRUE(isFarlumeAddress(address(25)));
    EXPECT_TRUE(isFarlumeAddress(address(29)));
    EXPECT_FALSE(isFarlumeAddress(address(30)));
    EXPECT_TRUE(isFarlumeAddress(address(25, 0)));
    EXPECT_TRUE(isFarlumeAddress("2NEpo7TZRRrLZSi2U-3ZvZ")); // 22 characters

    // Length 25 and the dash at index 10 stay valid in these three, so only the character put at
    // index 3 can cause the refusal.
    wxString twoDashes = address(25);
    twoDashes[3] = '-';
    EXPECT_FALSE(isFarlumeAddress(twoDashes));
    wxString dot = address(25);
    dot[3] = '.';
    EXPECT_FALSE(isFarlumeAddress(dot));
    wxString colon = address(25);
    colon[3] = ':';
    EXPECT_FALSE(isFarlumeAddress(colon));
    // A fitting length without a dash is refused too.
    EXPECT_FALSE(isFarlumeAddress(wxString(25, 'a')));
    EXPECT_FALSE(isFarlumeAddress(""));
    EXPECT_FALSE(isFarlumeAddress("10.1.2.3:7000"));
    // Counted in characters, not in UTF-8 bytes.
    EXPECT_TRUE(isFarlumeAddress(wxString::FromUTF8("ääääääääää-ääääääääää")));
}

TEST(StripHostBrackets, RemovesOneEnclosingPair)
{
    struct Case {
        const char* host;
        // Brackets go only as a pair around the whole host; an unmatched one stays.
        const char* resolved;
    } cases[] = {
        {"[fe80::1]", "fe80::1"},
        {"[[::1]]", "[::1]"},
        {"[]", ""},
        {"fe80::1", "fe80::1"},
        {"[fe80::1", "[fe80::1"},
        {"fe80::1]", "fe80::1]"},
        {"[", "["},
        {"", ""},
        {"host.example", "host.example"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(stripHostBrackets(c.host), c.resolved) << c.host;
}

TEST(AddressText, SplitHostThenStripGivesAResolvableHost)
{
    wxString host;
    int32_t port = 0;
    splitHostPort(" [::1]:7574 ", host, port);
    EXPECT_EQ(host, "[::1]");
    EXPECT_EQ(stripHostBrackets(host), "::1");
    EXPECT_EQ(port, 7574);
}

} // namespace
