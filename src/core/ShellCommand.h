#pragma once

#include <string>
#include <vector>

// Runs script with /bin/sh ("sh -c -- script sh arguments...": the arguments
// are $1, $2, ... and never parsed by the shell) and waits for it to end.
// The standard output goes to output when that is not negative, else it is
// this process's own.
//
// The shell starts with every signal at its default disposition and none
// blocked, whatever this process ignores or blocks: the program ignores
// SIGPIPE for its own sockets, and a command that inherited that would never
// see an early-ending pipeline end (the writer of "... | head -1" loops on
// write errors), holding up the thread that waits for it.
//
// The raw wait status of the shell (as std::system gives it; 127 as the
// exit status when /bin/sh cannot be run), or -1 with error set when no
// process could be started or waited for.
int runShellCommand(const std::string& script, const std::vector<std::string>& arguments, int output, int& error);
