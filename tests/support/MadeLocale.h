#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

class TempDir;

// A locale compiled with localedef from the system's locale sources into a
// directory of the test's own (LOCPATH), so that a test can run under a
// locale the machine has not generated, such as Turkish, where "i" and "I"
// are not each other's case.
class MadeLocale {
public:
    MadeLocale();
    ~MadeLocale();
    MadeLocale(const MadeLocale&) = delete;
    MadeLocale& operator=(const MadeLocale&) = delete;

    // Makes source (for example "tr_TR") with the UTF-8 character map as
    // "<source>.UTF-8"; false with the reason when it cannot be made or
    // loaded.
    bool make(const std::string& source, std::string& why);

    // The locale made once for the whole test program (making one takes
    // seconds), or nullptr with the reason.
    static const MadeLocale* shared(const std::string& source, std::string& why);

    const std::string& name() const { return localeName; }
    // LOCPATH, LANG and LC_ALL for a child process that should run in it.
    std::vector<std::string> environment() const;

    // Switches this process's character classes (LC_CTYPE, which the
    // framework's upper- and lower-casing follow) to the locale while it
    // lives, back to the ones before at the end.
    class CharacterClasses {
    public:
        explicit CharacterClasses(const MadeLocale& locale);
        ~CharacterClasses();
        CharacterClasses(const CharacterClasses&) = delete;
        CharacterClasses& operator=(const CharacterClasses&) = delete;
        bool active() const { return switched; }

    private:
        std::string before;
        bool switched = false;
    };

    // This process's character classes in the shared locale made from
    // source, or nullptr with the reason (a test then skips with it).
    static std::unique_ptr<CharacterClasses> switchTo(const std::string& source, std::string& why);

private:
    std::unique_ptr<TempDir> dir;
    std::string localeName;
};
