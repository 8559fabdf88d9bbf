#pragma once

// Process-wide facts decided at program entry.
struct ProgramGlobals {
    int isAndroid;
    char requestPipePath[64];
    char responsePipePath[64];
    int exitCode;
};

extern ProgramGlobals programGlobals;

// What the platform probe looks at, so tests can feed it any system.
struct PlatformProbe {
    bool unameOk = true;
    const char* kernelVersion = "";   // uname's version member
    bool dataDataExists = false;      // "/data/data" is a directory
};

// Fills programGlobals from the given probe (tests) or from this system.
void initPlatformPaths(const PlatformProbe& probe);
void initPlatformPaths();
