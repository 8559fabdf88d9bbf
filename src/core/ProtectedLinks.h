#pragma once

#include <sys/stat.h>
#include <sys/types.h>

// Files at paths that whoever starts the client names (the log file, the
// control option's reply file) are reached the way the kernel's rule for
// protected links would reach them, whether or not the machine has that rule
// switched on: every symbolic link on the way, a directory's or the last
// name's, is followed only when it belongs to this process's user, or to the
// owner of the directory it is in, or lies in a directory that is not both
// sticky and writable by everyone (such as /tmp). So another user cannot lead
// a client run by root to write over, empty or remove a file of their
// choosing by planting a link, nor a chain of links, where root's path goes.
// A refused link and more than 40 links on one path fail with ELOOP.
class ProtectedLinks {
public:
    // Opens the file at the path's end with flags (O_NOFOLLOW is implied, as
    // each link is followed here). With O_CREAT a missing file is made with
    // mode (less the file-creation mask) and made is set; an existing one is
    // opened without O_CREAT. Returns the descriptor, or -1 with error set.
    static int open(const char* path, int flags, mode_t mode, int& error, bool* made = nullptr);

    // Removes the path's own last name when it is a regular file (not a link
    // to one); removed then holds its status. False when nothing was removed.
    static bool removeRegularFile(const char* path, struct stat& removed);

    // Whether the path's own last name is a symbolic link (the links before it
    // are followed under the rule).
    static bool endsInLink(const char* path);
};
