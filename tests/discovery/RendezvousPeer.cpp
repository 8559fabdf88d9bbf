/*
 * Runs a Python peer script as a child process and talks to it in lines of text: commands go to
 * its standard input, events come back on its standard output. A reader thread parses each line
 * and appends it to a list under a lock, and waiting callers take events from that list by name.
 * Construction itself waits for the "ready" event, so the reader has to be running first.
 */
#include "discovery/RendezvousPeer.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>

#include "support/TestSupport.h"

extern char** environ;

namespace {
const char* const python = "/usr/bin/python3";
const char* const script = QB_SOURCE_DIR "/tests/rendezvous-peer/rdvpeer.py";

// Splits at the first '=' only: "ready a=b=c x" gives the name "ready" and the field a with "b=c",
// while x is dropped.
RendezvousPeerEvent parseLine(const std::string& line)
{
    RendezvousPeerEvent event;
    std::istringstream words(line);
    words >> event.name;
    std::string word;
    while (words >> word) {
        const size_t equals = word.find('=');
        if (equals != std::string::npos)
            event.fields[word.substr(0, equals)] = word.substr(equals + 1);
    }
    return event;
}
}

std::string RendezvousPeerEvent::operator[](const std::string& key) const
{
    auto found = fields.find(key);
    return found == fields.end() ? std::string() : found->second;
}

RendezvousPeer::RendezvousPeer(const std::vector<std::string>& arguments)
{
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0)
        return;
    if (pipe2(out, O_CLOEXEC) != 0) {
        close(in[0]);
        close(in[1]);
        return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The copies made by dup2 lose the close-on-exec flag; the original pipe ends keep it, so the
    // child holds no spare end that would delay end of file.
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<std::string> words = {python, script};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    // These pointers lead into the strings of words, which must not grow from here on.
    for (std::string& w : words)
        argv.push_back(&w[0]);
    argv.push_back(nullptr);
    if (posix_spawn(&child, python, &actions, nullptr, argv.data(), environ) != 0)
        child = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    toPeer = in[1];
    fromPeer = out[0];
    reader = std::thread(&RendezvousPeer::readLoop, this);
    readyEvent = waitFor("ready");
}

RendezvousPeer::~RendezvousPeer()
{
    if (toPeer >= 0) {
        command("quit");
        close(toPeer);
    }
    if (child > 0) {
        int status = 0;
        // Up to 500 polls 10 ms apart, about 5 s. Once the child is reaped here, the next waitpid
        // returns -1, not 0, so no kill follows.
        for (int i = 0; i < 500 && waitpid(child, &status, WNOHANG) == 0; ++i)
            usleep(10 * 1000);
        if (waitpid(child, &status, WNOHANG) == 0) {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
        }
    }
    if (reader.joinable())
        reader.join();
    if (fromPeer >= 0)
        close(fromPeer);
}

void RendezvousPeer::command(const std::string& line)
{
    const std::string text = line + "\n";
    writeWhole(toPeer, text.data(), text.size());
}

// Each event is handed out once. The match function runs with the lock held, so it must not call
// waitFor or events.
RendezvousPeerEvent RendezvousPeer::waitFor(const std::string& name,
                                            const std::function<bool(const RendezvousPeerEvent&)>& match,
                                            std::chrono::milliseconds limit)
{
    std::unique_lock<std::mutex> hold(lock);
    const auto end = std::chrono::steady_clock::now() + limit;
    size_t from = 0;
    for (;;) {
        for (; from < received.size(); ++from) {
            if (!taken[from] && received[from].name == name && (!match || match(received[from]))) {
                taken[from] = true;
                return received[from];
            }
        }
        // An event that arrived just as time ran out still gets scanned, since from is then below
        // the size.
        if (arrived.wait_until(hold, end) == std::cv_status::timeout && from == received.size())
            return {};
    }
}

// Includes events that waitFor has already taken.
std::vector<RendezvousPeerEvent> RendezvousPeer::events(const std::string& name)
{
    std::lock_guard<std::mutex> hold(lock);
    std::vector<RendezvousPeerEvent> found;
    for (const RendezvousPeerEvent& e : received) {
        if (e.name == name)
            found.push_back(e);
    }
    return found;
}

void RendezvousPeer::readLoop()
{
    std::string pending;
    char buffer[4096];
    for (;;) {
        ssize_t n = read(fromPeer, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        // A read may end mid-line; the rest waits in pending for its newline.
        pending.append(buffer, size_t(n));
        size_t newline;
        while ((newline = pending.find('\n')) != std::string::npos) {
            RendezvousPeerEvent event = parseLine(pending.substr(0, newline));
            pending.erase(0, newline + 1);
            std::lock_guard<std::mutex> hold(lock);
            received.push_back(event);
            taken.push_back(false);
            arrived.notify_all();
        }
    }
}
