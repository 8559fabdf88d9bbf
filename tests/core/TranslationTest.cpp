/*
 * Checks the language table built into the program and the functions that read it. The first tests
 * compare the embedded bytes with the source file, split them into sections with a small parser of
 * their own, and hold every section against the English one. A handwritten sample table then pins
 * the lookup rules for single lines. The remaining tests go through translate, which depends on
 * the current language, a setting shared by the whole process that the fixture restores after each
 * test.
 */
#include <unistd.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/Translation.h"
#include "support/TestSupport.h"

namespace {

// Every key a front end or a server may name, in the order of the English section.
const char* const englishKeys[] = {
    "AUTO_FIND_HUBS_MENU_ITEM",
    "SPECIFY_HUBS_MENU_ITEM",
    "AUTOUSE_ALL_DEVICES_MENU_ITEM",
    "START_MINIMIZED_MENU_ITEM",
    "ALWAYS_ON_TOP_MENU_ITEM",
    "SYSTEM_MESSAGES_MENU_ITEM",
    "INSTALL_SERVICE_TEXT",
    "UNINSTALL_SERVICE_TEXT",
    "DEBUG_MODE_MENU_ITEM",
    "SETTINGS_MENU_ITEM",
    "ABOUT_MENU_ITEM",
    "EXIT_MENU_ITEM",
    "SETTINGS_DIALOG_TITLE",
    "AUTO_USE_DEVICES_ON_HUB_MENU_ITEM",
    "USE_DEVICES_ON_HUB_MENU_ITEM",
    "SHOW_HUBS_MENU_ITEM",
    "RENAME_SERVER_MENU_ITEM",
    "REVERSE_CLIENTS_MENU_ITEM",
    "DEVICE_PROPERTIES_MENU_ITEM",
    "HUB_PROPERTIES_MENU_ITEM",
    "SERVER_PROPERTIES_MENU_ITEM",
    "USE_MENU_ITEM",
    "STOP_USING_MENU_ITEM",
    "DEVICE_IN_USE_MENU_ITEM",
    "DISCONNECT_USER_MENU_ITEM",
    "AUTO_USE_DEVICE_MENU_ITEM",
    "AUTO_USE_PORT_MENU_ITEM",
    "AUTO_USE_DEVICE_PORT_MENU_ITEM",
    "RENAME_DEVICE_MENU_ITEM",
    "IGNORE_DEVICE_MENU_ITEM",
    "CUSTOM_EVENT_HANDLER_MENU_ITEM",
    "HOTKEYS_EVENT_HANDLER_MENU_ITEM",
    "ABOUT_DIALOG_TITLE",
    "CLOSE_BUTTON_LABEL",
    "STATISTICS_BUTTON_LABEL",
    "SPECIFY_HUBS_DIALOG_TITLE",
    "HUBS_TAB_TITLE",
    "HOTKEYS_DIALOG_TITLE",
    "ADD_BUTTON_LABEL",
    "REMOVE_BUTTON_LABEL",
    "SPECIFY_HUBS_ADVANCED_TAB_LABEL",
    "SPECIFY_HUBS_ENABLE_REVERSE_LABEL",
    "SPECIFY_HUBS_ENABLE_SSL_REVERSE_LABEL",
    "SPECIFY_REVERSE_CLIENTS_DIALOG_TITLE",
    "SYSTEM_MESSAGES_DIALOG_TITLE",
    "CLEAR_SYSTEM_MESSAGES_BUTTON_LABEL",
    "COPY_TO_CLIPBOARD_BUTTON_LABEL",
    "OK_BUTTON_LABEL",
    "CANCEL_BUTTON_LABEL",
    "REMEMBER_LABEL",
    "DEVICE_PROPERTIES_DIALOG_TITLE",
    "DEVICE_PROPERTIES_NAME_LABEL",
    "DEVICE_PROPERTIES_VENDOR_LABEL",
    "DEVICE_PROPERTIES_PRODUCT_LABEL",
    "DEVICE_PROPERTIES_VENDOR_ID_LABEL",
    "DEVICE_PROPERTIES_PRODUCT_ID_LABEL",
    "DEVICE_PROPERTIES_SERIAL_LABEL",
    "DEVICE_PROPERTIES_ADDRESS_LABEL",
    "SERVER_PROPERTIES_DIALOG_TITLE",
    "SERVER_PROPERTIES_NAME_LABEL",
    "SERVER_PROPERTIES_VERSION_LABEL",
    "SERVER_PROPERTIES_ADDRESS_LABEL",
    "SERVER_PROPERTIES_CONNECTED_FOR_LABEL",
    "SERVER_PROPERTIES_CONNECTION_ID_LABEL",
    "SERVER_PROPERTIES_SERIAL_NUMBER_LABEL",
    "SERVER_PROPERTIES_SERVER_NET_INT_LABEL",
    "SERVER_PROPERTIES_STATE_LABEL",
    "SERVER_PROPERTIES_FARLUME_LABEL",
    "IGNORE_DEVICE_QUESTION",
    "SERIAL_QUALIFY_IGNORE_DEVICE_QUESTION",
    "AUTO_USE_OFF_FOR_DEVICE_PORT",
    "AUTO_USE_OFF_FOR_DEVICE",
    "AUTO_USE_OFF_FOR_PORT",
    "AUTO_USE_OFF_FOR_HUB",
    "AUTO_USE_OFF",
    "ERROR_USING_DEVICE",
    "NOT_AUTHORIZED",
    "UNAUTHORIZED_AUTO_USE_HUB_DEVICE",
    "QUIT_WHILE_USING_MSG",
    "INSTALL_SERVICE_BUSY_USING_MSG",
    "LOG_REDIRECTED_MSG",
    "LOGFILE_OPEN_ERROR_MSG",
    "TREE_ROOT_LABEL",
    "STOP_USING_BEFORE_IGNORE_MSG",
    "CHECKING_FOR_UPDATES_MSG",
    "CLIENT_UPDATE_AVAILABLE",
    "YOU_HAVE_LATEST_CLIENT_MSG",
    "ERROR_CHECKING_FOR_UPDATE",
    "PLEASE_ENTER_NICKNAME_FOR_DEVICE",
    "NICKNAME_COMMA_ERROR",
    "RENAME_SERVER_MSG",
    "YOU_ARE_USING_THIS_DEVICE",
    "DEVICE_INUSE_ELSEWHERE",
    "NO_ONE_IS_USING_THIS_DEVICE",
    "ENTER_PASSWORD",
    "CONNECTING_HUB",
    "FAILED_TO_OPEN_CLIPBOARD",
    "GET_HUB_TO_ADD",
    "PLEASE_SELECT_BEFORE_DELETE",
    "GET_SSL_PASSWORD",
    "SHOW_MENU_ITEM",
    "HOTKEY_TO_USE",
    "HOTKEY_TO_STOP_USING",
    "BROWSE_FOR_FILE",
    "AUTOFIND_BONJOUR_INSTALL_QUESTION",
    "SERVICE_INSTALL_SUCCESS",
    "SUCCESS_REMOVE_SERVICE",
    "RENAME_LINK",
    "LATENCY_LINK",
    "ENABLE_LINK",
    "DISABLE_LINK",
    "LATENCY_GRAPH_TITLE",
    "LATENCY_NOW",
    "LATENCY_NSEC_AGO",
    "SECS_LABEL",
    "SAVE_BUTTON_LABEL",
    "RESTORE_DEFAULT_SETTINGS",
    "FARLUME_IS_DISABLED",
    "FARLUME_UNAVAILABLE_FROM_SERVER",
    "CLIENT_CERTIFICATE_FILE",
    "CERTIFICATE_AUTHORITY_FILE",
    "AUTOUSE_TAB_HEADING",
    "QUALIFY_AUTOUSE_BY_SERVER_NAME",
    "QUALIFY_AUTOUSE_BY_NETWORK_INTERFACE",
    "AUTOUSE_DELAY",
    "AUTOUSE_RETRY_DELAY",
    "PING_TAB_HEADING",
    "SERVER_PING_PERIOD",
    "SERVER_PING_TIMEOUT",
    "TRANSPORT_TAB_HEADING",
    "COMPRESSION_THRESHOLD",
    "BYTES_LABEL",
    "LOOKUP_TAB_HEADING",
    "LOOK_FOR_SERVERS_EVERY",
    "LISTEN_FOR_SERVERS_FOR",
    "WAIT_FOR_RESOLUTION_FOR",
    "DEFAULTS_TAB_HEADING",
    "OR_AN_FARLUME_ADDRESS",
    "AUTOFIND_UNAVAILABLE_MESSAGE",
    "PLEASE_WAIT_SEARCHING_HUBS",
    "HOTKEYS_NONE",
    "ASK_FOR_REVERSE_CLIENT",
    "SELECT_FROM_LIST_BEFORE_DELETE_ERROR_MSG",
    "IGNORE_ALL_BUTTON_LABEL",
    "IGNORE_JUST_THIS_BUTTON_LABEL",
    "IN_USE_BY_AT",
    "IN_USE_BY_YOU",
    "IN_USE_ELSEWHERE",
    "LANGUAGE_TAB_HEADING",
    "LANGUAGE_SIZER_HEADING",
    "CLEAR_SETTINGS_TO_DEFAULTS_QUESTION",
    "SAVE_SETTINGS_RESTART_QUESTION",
    "IGNORED_DEVICES_LABEL",
    "MANAGE_IGNORED_DEVICES_LINK_LABEL",
    "MANAGE_IGNORES_DIALOG_TITLE",
    "MANAGE_IGNORES_COLUMN_HEADINGS",
    "UNIGNORE_BUTTON_LABEL",
    "KICK_DEVICE_USER_QUESTION",
    "USERNAME_LABEL",
    "PASSWORD_LABEL",
    "INSUFFICIENT_PERMISSIONS_MSG",
    "SSL_PORT_LABEL",
    "YES_BUTTON_LABEL",
    "NO_BUTTON_LABEL",
    "YES_NEVER_PROMPT_BUTTON_LABEL",
    "LOG_TO_FILE_LABEL",
    "LOGGING_DATA_TO",
    "INSTALL_SERVICE_FROM_NETWORK_DRIVE_ERROR",
    "SHOW_MACOS_DOCK_ICON_MENU_ITEM",
    "ENGLISH_LANGUAGE",
    "CHINESE_LANGUAGE",
    "FRENCH_LANGUAGE",
    "RUSSIAN_LANGUAGE",
    "GERMAN_LANGUAGE",
    "ITALIAN_LANGUAGE",
    "SPANISH_LANGUAGE",
    "JAPANESE_LANGUAGE",
    "KOREAN_LANGUAGE",
    "BULGARIAN_LANGUAGE",
    "THIS_DEVICE_PASSWORD_CLEARED",
    "ALL_DEVICE_PASSWORD_CLEARED",
    "PLEASE_ENTER_CUSTOM_EVENT",
    "KVMIP_UNAVAILABLE_WHEN_SERVICE",
    "PORT_TEXT",
    "USB_PORT_TEXT",
    "ATTACH_TO_ALT_HOST_TEXT",
    "POWER_CYCLE_TEXT",
    "POWER_OFF_TEXT",
    "POWER_ON_TEXT",
    "HUB_CONTROL_TEXT",
    "RDPMODE_HEADING",
    "RDPMODE_SWITCH_NORMAL",
    "RDPMODE_SWITCH_RDP",
    "RDPMODE_MODE_LABEL",
    "SENDTO_RDP_SESSION",
    "SESSIONS_ACTIVE_LISTED",
    "REBOOT_HUB_TEXT",
    "CONFIGURE_BUTTON_LABEL",
    "ENTER_ADMIN_PASSWORD",
    "SKYHOLD_CONFIG_FOR",
    "SKYHOLD_PASSWORD_INCORRECT",
};

// English must come first, because the section test uses section 0 as the reference for the
// others.
const char* const sectionOrder[] = {"EN-US", "ZH-CN", "FR-FR", "RU-RU", "DE-DE",
                                    "IT-IT", "ES-AR", "JP-JP", "KO-KO", "BG-BG"};
// Allowed in the ZH-CN section alone, and required there.
const char* const chineseOnlyKeys[] = {"IMAGE_FORMAT_LABEL", "VIEW_VIDEO_MENU_ITEM", "STOP_VIEWING_VIDEO_MENU_ITEM"};

// The texts the client itself shows, as the table must store them.
const std::map<std::string, std::string> clientTexts = {
    {"ERROR_USING_DEVICE", "There was a error using this device.\\n%s"},
    {"GET_SSL_PASSWORD", "Enter the SSL certificate password:"},
    {"INSTALL_SERVICE_BUSY_USING_MSG",
     "You must stop using all USB devices before installing the client as a service"},
    {"LOGFILE_OPEN_ERROR_MSG", "The log file %s cannot be opened (%s)"},
    {"NOT_AUTHORIZED", "You are not authorized to access this device."},
    {"PLEASE_WAIT_SEARCHING_HUBS", "(Please wait, searching for servers...)"},
    {"QUIT_WHILE_USING_MSG", "You are currently using USB devices.\\n\\nAre you sure you want to quit?"},
    {"UNAUTHORIZED_AUTO_USE_HUB_DEVICE",
     "Note, you are auto-using server '%s' but you are not authorized to use attached device '%s'"},
};

// One language as parsed. The keys keep file order and repetitions, so order and duplicates can be
// checked; the map holds only the last text of a repeated key.
struct Section {
    std::string code;
    std::vector<std::string> keys;
    std::map<std::string, std::string> texts;
};

// The printf conversions of a text, in order ("%s", "%d", "%%" ...).
std::vector<std::string> placeholders(const std::string& text)
{
    std::vector<std::string> found;
    // For "%5.2f%%" the first round finds "%5.2f" and the second "%%".
    for (size_t i = text.find('%'); i != std::string::npos; i = text.find('%', i)) {
        // Skips flags, width and precision; the next character ends the conversion. A blank counts
        // as a flag, so "10% off" yields "% o", and a translation has to match that too.
        size_t end = text.find_first_not_of("-+ #0123456789.", i + 1);
        // Nothing but flags or digits follows the percent sign, as in "100%", so there is no
        // conversion left to record.
        if (end == std::string::npos)
            break;
        found.push_back(text.substr(i, end + 1 - i));
        // Goes on behind the conversion, so the second sign of "%%" does not start another one.
        i = end + 1;
    }
    return found;
}

// Splits "KEY<tabs>=text"; false for any other line.
bool splitKeyLine(const std::string& line, std::string& key, std::string& text)
{
    // Finds the end of the key. Position 0 means there is no key, and npos means the line holds
    // nothing else. A header such as "EN-US" fails too, because a hyphen and not a tab follows
    // "EN".
    size_t keyEnd = line.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_");
    if (keyEnd == 0 || keyEnd == std::string::npos || line[keyEnd] != '\t')
        return false;
    // One or more tabs may stand before the equals sign, but nothing else. In "HELLO\t\t=Hello AA"
    // the key ends at 5 and the sign is at 7.
    size_t equals = line.find_first_not_of('\t', keyEnd);
    if (equals == std::string::npos || line[equals] != '=')
        return false;
    key = line.substr(0, keyEnd);
    // Further equals signs belong to the text. An empty text is still accepted here and reported
    // by parseTable.
    text = line.substr(equals + 1);
    return true;
}

// Reads the embedded bytes back into sections, failing on any line that is
// not a header, a key line or the empty line that ends a section.
std::vector<Section> parseTable(const std::string& bytes)
{
    std::vector<Section> sections;
    std::istringstream in(bytes);
    std::string line;
    // True while inside a section. It decides whether the next line is read as a header or as a
    // key line.
    bool open = false;
    int lineNumber = 0;
    while (std::getline(in, line)) {
        ++lineNumber;
        if (!open) {
            // An empty line is valid only as the end of a section. A second one in a row fails
            // here and is still stored as a section with an empty code.
            EXPECT_FALSE(line.empty()) << "stray empty line " << lineNumber;
            sections.push_back(Section{line, {}, {}});
            open = true;
            continue;
        }
        if (line.empty()) {
            open = false;
            continue;
        }
        std::string key, text;
        if (!splitKeyLine(line, key, text)) {
            ADD_FAILURE() << "line " << lineNumber << " is not a key line: " << line;
            // Carries on after a bad line, so one run reports all of them.
            continue;
        }
        sections.back().keys.push_back(key);
        sections.back().texts[key] = text;
        EXPECT_FALSE(text.empty()) << key << " in " << sections.back().code;
    }
    // getline returns no extra line after the final newline, so the table has to end with two
    // newlines for its last section to be closed.
    EXPECT_FALSE(open) << "the last section is not ended by an empty line";
    return sections;
}

std::string embeddedBytes()
{
    // The size is passed explicitly, so a zero byte in the table would not cut the string short
    // and can be searched for.
    return std::string(reinterpret_cast<const char*>(embeddedLanguageTable), embeddedLanguageTableSize);
}

TEST(LanguageTable, EmbeddedTableIsTheSourceFileAndWellFormedUtf8)
{
    // The source is opened in binary mode, so the comparison covers line endings as well. If it
    // cannot be opened, the content stays empty and differs from the embedded bytes, which were
    // just shown not to be empty.
    std::ifstream source(QB_SOURCE_DIR "/src/resources/language.txt", std::ios::binary);
    std::stringstream content;
    content << source.rdbuf();
    std::string bytes = embeddedBytes();
    ASSERT_FALSE(bytes.empty());
    EXPECT_EQ(bytes, content.str());
    // A byte-order mark would become part of the first header line, and that section would no
    // longer be found by its code.
    EXPECT_NE(bytes.substr(0, 3), "\xEF\xBB\xBF") << "byte-order mark";
    // Lines are split at the newline alone, so a carriage return would stay at the end of each
    // line and the line that closes a section would not be empty.
    EXPECT_EQ(bytes.find('\r'), std::string::npos) << "carriage return";
    // Also needed for the round trip below, which builds its string from a pointer and would stop
    // at a zero byte.
    EXPECT_EQ(bytes.find('\0'), std::string::npos);
    // Strict decoding gives nothing for invalid UTF-8; a round trip shows every byte survived.
    wxString decoded = wxString::FromUTF8(bytes.data(), bytes.size());
    EXPECT_EQ(std::string(decoded.utf8_str().data()), bytes);
    // Both ways to the table must give the same text; a resource name that is not known gives an
    // empty one.
    EXPECT_EQ(resourceText("language.txt"), decoded);
    EXPECT_EQ(languageTable(), decoded);
    EXPECT_TRUE(resourceText("layout.xrc").empty());
}

TEST(LanguageTable, SectionsKeysAndClientTexts)
{
    std::vector<Section> sections = parseTable(embeddedBytes());
    // An assertion, because the code below indexes sectionOrder by section and takes section 0 for
    // granted.
    ASSERT_EQ(sections.size(), std::size(sectionOrder));
    for (size_t i = 0; i < sections.size(); ++i)
        EXPECT_EQ(sections[i].code, sectionOrder[i]);

    const Section& english = sections[0];
    // Compares order as well as content, so a new key in the table has to be added to englishKeys
    // at the same place.
    EXPECT_EQ(english.keys, std::vector<std::string>(std::begin(englishKeys), std::end(englishKeys)));
    std::set<std::string> known(std::begin(englishKeys), std::end(englishKeys));
    std::set<std::string> chineseOnly(std::begin(chineseOnlyKeys), std::end(chineseOnlyKeys));
    for (const auto& [key, text] : clientTexts)
        EXPECT_EQ(english.texts.at(key), text) << key;
    // Looks for a backslash followed by the letter t, not for a tab: the table keeps the escape
    // and lookup leaves it as it is.
    EXPECT_NE(english.texts.at("MANAGE_IGNORES_COLUMN_HEADINGS").find("\\t"), std::string::npos);

    for (const Section& section : sections) {
        std::set<std::string> seen;
        for (const std::string& key : section.keys) {
            // insert reports false for a key already seen, which the texts map alone would hide.
            EXPECT_TRUE(seen.insert(key).second) << key << " twice in " << section.code;
            // A translation may leave out keys, but may not bring in ones that English lacks,
            // apart from the Chinese extras.
            bool allowed = known.count(key) || (section.code == "ZH-CN" && chineseOnly.count(key));
            EXPECT_TRUE(allowed) << key << " in " << section.code;
            // A translated text is formatted with the same values as the English one.
            if (known.count(key)) {
                // Kind and order must both agree, since values are passed by position: swapping
                // "%s" and "%d" in a translation would format the wrong argument.
                EXPECT_EQ(placeholders(section.texts.at(key)), placeholders(english.texts.at(key)))
                    << key << " in " << section.code;
            }
        }
        // These texts have to exist in each language; other keys may be missing and fall back to
        // English.
        for (const auto& entry : clientTexts)
            EXPECT_TRUE(seen.count(entry.first)) << entry.first << " missing from " << section.code;
        if (section.code == "ZH-CN") {
            for (const char* key : chineseOnlyKeys)
                EXPECT_TRUE(seen.count(key)) << key;
        }
        if (section.code != "EN-US") {
            // A translation, not a copy of the English texts.
            int same = 0;
            // count is asked before at, which would throw for a missing key. Each identical text
            // adds 1 to the sum.
            for (const auto& entry : clientTexts)
                same += section.texts.count(entry.first) && section.texts.at(entry.first) == entry.second;
            EXPECT_EQ(same, 0) << section.code;
        }
        if (section.code == "FR-FR") {
            // The French section is partly translated and has to hold between 40 and 60 percent as
            // many keys as English. Multiplying before dividing keeps the integer arithmetic
            // useful: 200 English keys would give bounds of 80 and 120.
            EXPECT_GE(section.keys.size(), std::size(englishKeys) * 4 / 10);
            EXPECT_LE(section.keys.size(), std::size(englishKeys) * 6 / 10);
        }
    }
}

// A small table that holds every line shape a lookup must tell apart.
const wxString sampleTable = wxString::FromUTF8(
    "AA\n"
    "HELLO\t\t=Hello AA\n"
    "EMPTY\t=\n"
    "MULTI\t=a=b = c\n"
    "TAB\t=col1\\tcol2\n"
    "BREAK\t=line1\\nline2\\n\\nline4\n"
    "  SPACED \t=  padded text \t\n"
    "UNICODE\t=Grüße 你好\n"
    "\n"
    "BB\n"
    "HELLO\t=Hello BB\n"
    "ONLYBB\t=only in BB\n"
    "\n");

TEST(LookupLanguageText, FindsTheKeyOnlyInsideItsSection)
{
    // A failed lookup gives an empty string, the same as a key whose text is empty. Blanks around
    // key and text are trimmed, as SPACED shows, and a backslash followed by n becomes a real line
    // break. HELLO stands in both sections, so the answer for BB shows that the search starts at
    // the right header.
    struct Case {
        const char* key;
        const char* language;
        const char* expected;
    } cases[] = {
        {"HELLO", "AA", "Hello AA"},
        {"HELLO", "BB", "Hello BB"},
        {"ONLYBB", "BB", "only in BB"},
        {"ONLYBB", "AA", ""},          // the section ends at its empty line
        {"hello", "AA", ""},           // keys are case-sensitive
        {"HELLO", "aa", ""},           // so are language codes
        {"HELLO", "A", ""},            // the whole header line must match
        {"HELLO", "AA ", ""},
        {"HELLO", "CC", ""},           // no such section
        {"HELLO", "", ""},             // no language yet
        {"EMPTY", "AA", ""},
        {"MULTI", "AA", "a=b = c"},    // only the first "=" ends the key
        {"TAB", "AA", "col1\\tcol2"},  // backslash-t stays as it is
        {"BREAK", "AA", "line1\nline2\n\nline4"},
        {"SPACED", "AA", "padded text"},
        {"UNICODE", "AA", "Grüße 你好"},
        {"", "AA", ""},
    };
    // The expected texts are decoded as UTF-8 because one of them holds umlauts and Chinese
    // characters.
    for (const Case& c : cases)
        EXPECT_EQ(lookupLanguageText(sampleTable, c.key, c.language), wxString::FromUTF8(c.expected))
            << c.key << " in " << c.language;
}

// Remembers the language before the test body runs and puts it back afterwards, also when an
// assertion ends the test early. Without this, the language set last would leak into later tests
// of the same process.
class TranslateTest : public ::testing::Test {
protected:
    ~TranslateTest() override { setCurrentLanguage(saved); }
    wxString saved = currentLanguage();
};

TEST_F(TranslateTest, FallsBackToEnglishThenToTheKey)
{
    const wxString english = "You are not authorized to access this device.";
    const wxString french = wxString::FromUTF8("Vous n'êtes pas autorisé à accéder à ce périphérique.");
    // The order is the current section, then EN-US, then the key itself. An unknown, empty or
    // wrongly cased code therefore gives English, and "not_authorized" comes back unchanged
    // because keys are case-sensitive. The same rule lets free text from a server pass through
    // with its "%s" intact. VIEW_VIDEO_MENU_ITEM is not in the English section, so it is
    // translated only under ZH-CN.
    struct Case {
        const char* language;
        const char* key;
        wxString expected;
    } cases[] = {
        {"FR-FR", "NOT_AUTHORIZED", french},
        {"EN-US", "NOT_AUTHORIZED", english},
        {"FR-FR", "SKYHOLD_PASSWORD_INCORRECT", "The password is incorrect."}, // not translated
        {"XX-XX", "NOT_AUTHORIZED", english},
        {"", "NOT_AUTHORIZED", english},
        {"fr-fr", "NOT_AUTHORIZED", english},
        {"FR-FR", "not_authorized", "not_authorized"},
        {"FR-FR", "Server is going down at 10%s", "Server is going down at 10%s"},
        {"EN-US", "VIEW_VIDEO_MENU_ITEM", "VIEW_VIDEO_MENU_ITEM"}, // only the Chinese section has it
        {"ZH-CN", "VIEW_VIDEO_MENU_ITEM", wxString::FromUTF8("查看视频")},
        {"EN-US", "ERROR_USING_DEVICE", "There was a error using this device.\n%s"},
        {"EN-US", "MANAGE_IGNORES_COLUMN_HEADINGS", "Server\\tDevice\\tSerial number"},
        {"EN-US", "", ""},
    };
    for (const Case& c : cases) {
        // translate takes no language argument, so the setting has to be changed before each call.
        setCurrentLanguage(c.language);
        EXPECT_EQ(translate(c.key), c.expected) << c.key << " in " << c.language;
    }
}

TEST_F(TranslateTest, EveryLanguageTranslatesTheClientTexts)
{
    for (const char* code : sectionOrder) {
        setCurrentLanguage(code);
        for (const auto& entry : clientTexts) {
            wxString text = translate(entry.first);
            // Getting the key back would mean that neither this language nor English has the text.
            // An English fallback would pass here; the table test rules it out by requiring these
            // keys in each section.
            EXPECT_NE(text, wxString(entry.first)) << entry.first << " in " << code;
            // The two characters backslash and n must have become a line break, or users would see
            // them in messages.
            EXPECT_EQ(text.Find("\\n"), wxNOT_FOUND) << entry.first << " in " << code;
        }
    }
}

TEST_F(TranslateTest, NeedsNoFileWhereverTheProgramRuns)
{
    TempDir dir;
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    // The working directory belongs to the whole process. From an empty temporary one, a language
    // file looked up by a relative path would not be found.
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    // Setting the language and translating both happen in the temporary directory, so neither may
    // depend on a file there.
    setCurrentLanguage("DE-DE");
    wxString text = translate("GET_SSL_PASSWORD");
    // Goes back before the result is compared and before the temporary directory object is
    // destroyed, so later tests start where they expect to.
    ASSERT_EQ(chdir(cwd), 0);
    // The German text shows that the right section was read; a fallback would give the English
    // sentence or the bare key.
    EXPECT_EQ(text, "Geben Sie das Passwort des SSL-Zertifikats ein:");
}

} // namespace
