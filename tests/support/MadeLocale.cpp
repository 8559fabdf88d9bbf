/*
 * Compiles a locale into a temporary directory with localedef and switches the process's LC_CTYPE
 * to it for the life of a CharacterClasses object. make() builds the locale and proves it by
 * loading it once; shared() keeps one outcome for each source, and switchTo() builds on that.
 * LOCPATH is changed only around the setlocale call that loads the locale, while child processes
 * get it through environment().
 */
#include "support/MadeLocale.h"

#include <unistd.h>

#include <clocale>
#include <cstdlib>

#include "support/NetworkNamespace.h"
#include "support/TestSupport.h"

namespace {

// LOCPATH set while one locale is loaded, as it was before afterwards.
class LocalePathFor {
public:
    explicit LocalePathFor(const std::string& path)
    {
        // The old value is copied because setenv may invalidate the pointer, and hadOld tells an
        // unset variable from an empty one.
        const char* old = std::getenv("LOCPATH");
        hadOld = old != nullptr;
        if (hadOld)
            oldValue = old;
        ::setenv("LOCPATH", path.c_str(), 1);
    }
    ~LocalePathFor()
    {
        if (hadOld)
            ::setenv("LOCPATH", oldValue.c_str(), 1);
        else
            ::unsetenv("LOCPATH");
    }

private:
    bool hadOld = false;
    std::string oldValue;
};

} // namespace

MadeLocale::MadeLocale() : dir(std::make_unique<TempDir>()) {}

MadeLocale::~MadeLocale() = default;

bool MadeLocale::make(const std::string& source, std::string& why)
{
    if (access("/usr/bin/localedef", X_OK) != 0) {
        why = "localedef is missing (Debian's locales package, which tools/install-deps installs)";
        return false;
    }
    const std::string name = source + ".UTF-8";
    // localedef reports warnings of the stock sources with status 1; -c
    // writes the locale all the same, and loading it below is the test.
    const int status = runQuietly({"/usr/bin/localedef", "-c", "-i", source, "-f", "UTF-8", dir->file(name)});
    if (status != 0 && status != 1) {
        why = "localedef could not make " + name + " (status " + std::to_string(status) + ")";
        return false;
    }
    // Loaded once and left again (newlocale would do without the switch,
    // but it leaks its search path under LOCPATH).
    localeName = name;
    // The temporary reads localeName, so the name is set before it and emptied again on failure.
    // It is destroyed with the end of the condition, which puts the earlier LC_CTYPE back before
    // either path goes on.
    if (!CharacterClasses(*this).active()) {
        localeName.clear();
        why = "the made locale " + name + " cannot be loaded from " + dir->path();
        return false;
    }
    return true;
}

const MadeLocale* MadeLocale::shared(const std::string& source, std::string& why)
{
    struct Outcome {
        std::unique_ptr<MadeLocale> locale;
        std::string why;
    };
    // Failures are kept as well: a second request for the same source gets nullptr and the same
    // reason without running localedef again.
    static std::map<std::string, Outcome> made;
    auto found = made.find(source);
    if (found == made.end()) {
        Outcome outcome;
        outcome.locale = std::make_unique<MadeLocale>();
        if (!outcome.locale->make(source, outcome.why))
            outcome.locale.reset();
        found = made.emplace(source, std::move(outcome)).first;
    }
    why = found->second.why;
    return found->second.locale.get();
}

std::vector<std::string> MadeLocale::environment() const
{
    return {"LOCPATH=" + dir->path(), "LANG=" + localeName, "LC_ALL=" + localeName};
}

std::unique_ptr<MadeLocale::CharacterClasses> MadeLocale::switchTo(const std::string& source, std::string& why)
{
    const MadeLocale* locale = shared(source, why);
    if (locale == nullptr)
        return nullptr;
    auto classes = std::make_unique<CharacterClasses>(*locale);
    if (!classes->active()) {
        why = "the made locale " + locale->name() + " cannot be switched to";
        return nullptr;
    }
    return classes;
}

MadeLocale::CharacterClasses::CharacterClasses(const MadeLocale& locale)
{
    // A null name only asks for the current locale. The answer is copied, since a later setlocale
    // call may overwrite it.
    const char* current = std::setlocale(LC_CTYPE, nullptr);
    before = current != nullptr ? current : "C";
    LocalePathFor path(locale.dir->path());
    // An empty name would make setlocale choose from the environment, so a locale that was not
    // made is ruled out first.
    switched = !locale.localeName.empty() && std::setlocale(LC_CTYPE, locale.localeName.c_str()) != nullptr;
}

MadeLocale::CharacterClasses::~CharacterClasses()
{
    if (switched)
        std::setlocale(LC_CTYPE, before.c_str());
}
