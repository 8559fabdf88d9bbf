// Sealed saved passwords: they open only with their key and for their entry,
// a changed byte is refused, and texts saved in plain pass through.

#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>
#include <wx/base64.h>

#include "app/DeviceWorkflowFixture.h"
#include "app/SavedPasswordCipher.h"

namespace {

TEST(SavedPasswordCipher, SealedTextsOpenOnlyWithTheirKeyAndEntry)
{
    TempDir dir;
    const wxString keyFile = wxString::FromUTF8(dir.file("k").c_str());
    SavedPasswordCipher cipher(keyFile);
    const wxString password = wxString::FromUTF8("p\xc3\xa4ss, word");
    const wxString sealed = cipher.protect(password, "SER1.7");
    ASSERT_TRUE(SavedPasswordCipher::isProtected(sealed)) << sealed;
    EXPECT_EQ(sealed.Find(','), wxNOT_FOUND);
    EXPECT_NE(cipher.protect(password, "SER1.7"), sealed) << "two sealings of one password look alike";

    wxString out;
    ASSERT_TRUE(cipher.reveal(sealed, "SER1.7", out));
    EXPECT_EQ(out, password);
    // A key file made once is read again by the next client.
    SavedPasswordCipher again(keyFile);
    out.clear();
    EXPECT_TRUE(again.reveal(sealed, "SER1.7", out));
    EXPECT_EQ(out, password);

    out = "untouched";
    EXPECT_FALSE(cipher.reveal(sealed, "SER1.8", out)) << "moved to another device's entry";
    // Every byte of the sealed form counts.
    wxMemoryBuffer raw = wxBase64Decode(sealed.Mid(6));
    for (size_t i = 0; i < raw.GetDataLen(); i += 7) {
        wxMemoryBuffer changed;
        changed.AppendData(raw.GetData(), raw.GetDataLen());
        static_cast<uint8_t*>(changed.GetData())[i] ^= 0x01;
        EXPECT_FALSE(cipher.reveal("qbpw1:" + wxBase64Encode(changed), "SER1.7", out)) << i;
    }
    EXPECT_FALSE(cipher.reveal("qbpw1:!!", "SER1.7", out));
    EXPECT_FALSE(cipher.reveal("qbpw1:", "SER1.7", out));
    EXPECT_EQ(out, "untouched");

    // A password saved in plain by an earlier version is the text itself.
    EXPECT_TRUE(cipher.reveal("plain pw", "SER1.7", out));
    EXPECT_EQ(out, "plain pw");
}

TEST(SavedPasswordCipher, NoKeyNoSealing)
{
    TempDir dir;
    LogCapture log;
    // A key file of the wrong size, a directory in its place, no place at all.
    const std::string shortKey = dir.file("short");
    { std::ofstream(shortKey) << "abc"; }
    ::chmod(shortKey.c_str(), 0600);
    const std::string directory = dir.file("d");
    ::mkdir(directory.c_str(), 0700);
    for (const std::string& path : {shortKey, directory, std::string()}) {
        SavedPasswordCipher cipher(wxString::FromUTF8(path.c_str()));
        EXPECT_EQ(cipher.protect("pw", "SER1.7"), "") << path;
        wxString out;
        EXPECT_FALSE(cipher.reveal("qbpw1:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", "SER1.7", out)) << path;
    }
    EXPECT_TRUE(log.contains("Saved device passwords are not available")) << log.all();
    EXPECT_FALSE(log.contains("pw\n")) << log.all();
}

} // namespace
