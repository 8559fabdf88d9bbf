/*
 * Prepares two directories that differ in who may write to them, and makes chains of symbolic
 * links with chosen owners.
 */
#include "support/LinkPlaces.h"

#include <sys/stat.h>
#include <unistd.h>

LinkPlaces::LinkPlaces(const TempDir& dir) : shared(dir.file("shared")), rootOnly(dir.file("rootonly"))
{
    mkdir(shared.c_str(), 0755);
    // The umask can take bits away from mkdir's mode; chmod sets them outright.
    chmod(shared.c_str(), 01777);
    mkdir(rootOnly.c_str(), 0755);
    chmod(dir.path().c_str(), 0755);
}

bool LinkPlaces::chain(const std::vector<std::pair<std::string, uid_t>>& links, const std::string& target)
{
    for (size_t i = 0; i < links.size(); ++i) {
        const std::string& to = i + 1 < links.size() ? links[i + 1].first : target;
        // lchown changes the link itself, not what it points to.
        if (symlink(to.c_str(), links[i].first.c_str()) != 0 ||
            lchown(links[i].first.c_str(), links[i].second, links[i].second) != 0)
            return false;
    }
    return true;
}
