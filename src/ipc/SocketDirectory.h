#pragma once

#include <sys/types.h>

#include <string>

// The directory that holds the command socket. It must be a real directory
// of this process's user that nobody else may enter: whoever could write to
// it could put a socket of their own in the client's place. One left behind
// by an earlier run is taken over (narrowed to 0700 if it was wider); one of
// another user, a link or any other kind of file is refused with the reason
// in the log. Only a directory this object made is removed again: one that
// was there before belongs to whoever made it (an administrator, say), who
// finds it where it was, narrowed.
class SocketDirectory {
public:
    explicit SocketDirectory(std::string directoryPath) : path(std::move(directoryPath)) {}

    // Creates or takes over the directory; false (logged) when it is refused.
    bool prepare();
    // Removes it if prepare made it and it is still that directory.
    void removeIfUnchanged() const;

    const std::string path;

private:
    dev_t dev = 0;
    ino_t ino = 0;
    bool accepted = false;
    bool made = false;
};
