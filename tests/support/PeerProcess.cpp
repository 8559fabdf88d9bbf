/*
 * Runs a Python script as a child process and exchanges lines of JSON with it over two pipes.
 * Commands are written to its standard input, while a reader thread parses what it prints and
 * appends the events to a list guarded by lock. The waiting methods search that list from the
 * calling thread while the framework's events are pumped. Events are never removed from it, so an
 * index taken from eventCount() stays good as a starting point for a search.
 */
#include "support/PeerProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include "support/TestSupport.h"

extern char** environ;

namespace {
// A recursive descent parser: each step reads from pos and leaves it just past what it consumed,
// and malformed input ends in an exception. It keeps a reference to the text, which must outlive
// it.
class JsonParser {
public:
    explicit JsonParser(const std::string& s) : in(s) {}

    Json value()
    {
        skip();
        if (pos >= in.size())
            throw std::runtime_error("end of JSON text");
        char c = in[pos];
        Json v;
        if (c == '{') {
            v.kind = Json::Object;
            ++pos;
            skip();
            if (peek() == '}') {
                ++pos;
                return v;
            }
            for (;;) {
                skip();
                std::string key = string();
                skip();
                expect(':');
                // Recursion reads the nested value; a key that occurs twice keeps the last one.
                v.fields[key] = value();
                skip();
                if (peek() == ',') {
                    ++pos;
                    continue;
                }
                expect('}');
                return v;
            }
        }
        if (c == '[') {
            v.kind = Json::Array;
            ++pos;
            skip();
            if (peek() == ']') {
                ++pos;
                return v;
            }
            for (;;) {
                v.items.push_back(value());
                skip();
                if (peek() == ',') {
                    ++pos;
                    continue;
                }
                expect(']');
                return v;
            }
        }
        if (c == '"') {
            v.kind = Json::String;
            v.text = string();
            return v;
        }
        if (in.compare(pos, 4, "true") == 0) {
            pos += 4;
            v.kind = Json::Bool;
            v.boolean = true;
            return v;
        }
        if (in.compare(pos, 5, "false") == 0) {
            pos += 5;
            v.kind = Json::Bool;
            return v;
        }
        // Nothing to set here, since a new Json is already of kind Null.
        if (in.compare(pos, 4, "null") == 0) {
            pos += 4;
            return v;
        }
        size_t used = 0;
        v.kind = Json::Number;
        // What is left must be a number; stod throws when it is not, which also catches unknown
        // words. The substring keeps it from copying the whole rest of the text, and used tells
        // how far to move on.
        v.number = std::stod(in.substr(pos, 32), &used);
        pos += used;
        return v;
    }

private:
    // The null character at the end of the text matches nothing the callers look for, so expect()
    // throws there instead of reading on.
    char peek() const { return pos < in.size() ? in[pos] : '\0'; }
    void skip()
    {
        while (pos < in.size() && (in[pos] == ' ' || in[pos] == '\t' || in[pos] == '\n' || in[pos] == '\r'))
            ++pos;
    }
    void expect(char c)
    {
        if (peek() != c)
            throw std::runtime_error(std::string("expected ") + c);
        ++pos;
    }
    // Appends a code point as one to four bytes, the first carrying the top bits and each later
    // one six more. For example 0xE9 becomes C3 A9, and 0x20AC becomes E2 82 AC.
    static void putUtf8(std::string& out, unsigned cp)
    {
        if (cp < 0x80) {
            out += char(cp);
        } else if (cp < 0x800) {
            out += char(0xC0 | (cp >> 6));
            out += char(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += char(0xE0 | (cp >> 12));
            out += char(0x80 | ((cp >> 6) & 0x3F));
            out += char(0x80 | (cp & 0x3F));
        } else {
            out += char(0xF0 | (cp >> 18));
            out += char(0x80 | ((cp >> 12) & 0x3F));
            out += char(0x80 | ((cp >> 6) & 0x3F));
            out += char(0x80 | (cp & 0x3F));
        }
    }
    std::string string()
    {
        expect('"');
        std::string out;
        for (;;) {
            if (pos >= in.size())
                throw std::runtime_error("unterminated string");
            char c = in[pos++];
            if (c == '"')
                return out;
            if (c != '\\') {
                out += c;
                continue;
            }
            // A backslash as the last character reads the string's terminating null here; the next
            // round then throws for the unterminated string.
            char e = in[pos++];
            switch (e) {
            case 'n': out += '\n'; break;
            case 't': out += '\t'; break;
            case 'r': out += '\r'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'u': {
                unsigned cp = unsigned(std::stoul(in.substr(pos, 4), nullptr, 16));
                pos += 4;
                if (cp >= 0xD800 && cp < 0xDC00 && in.compare(pos, 2, "\\u") == 0) {
                    unsigned low = unsigned(std::stoul(in.substr(pos + 2, 4), nullptr, 16));
                    pos += 6;
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                }
                putUtf8(out, cp);
                break;
            }
            // A quote, a backslash and a slash stand for themselves after the backslash.
            default: out += e; break;
            }
        }
    }

    const std::string& in;
    size_t pos = 0;
};

// Returned by reference for absent fields and indexes, so lookups can be chained through missing
// parts without a check at each step.
const Json nullJson;
}

Json Json::parse(const std::string& text)
{
    return JsonParser(text).value();
}

const Json& Json::operator[](const std::string& key) const
{
    auto found = fields.find(key);
    return found == fields.end() ? nullJson : found->second;
}

const Json& Json::operator[](size_t index) const
{
    return index < items.size() ? items[index] : nullJson;
}

std::vector<uint8_t> fromHex(const std::string& hex)
{
    std::vector<uint8_t> out;
    out.reserve(hex.size() / 2);
    // Comparing i + 1 leaves out an odd last digit and holds for an empty text too, where size() -
    // 1 would wrap around.
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(uint8_t(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return out;
}

std::string toHex(const uint8_t* data, size_t size)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(size * 2);
    for (size_t i = 0; i < size; ++i) {
        out += digits[data[i] >> 4];
        out += digits[data[i] & 15];
    }
    return out;
}

PeerProcess::PeerProcess(const std::vector<std::string>& arguments)
{
    // Port 0 lets the system pick a free port, which the peer then reports in its listening event.
    std::vector<std::string> args = {std::string(QB_SOURCE_DIR) + "/tests/peer/qbpeer.py", "--host", "127.0.0.1",
                                     "--port", "0"};
    args.insert(args.end(), arguments.begin(), arguments.end());
    spawn(args, true);
}

PeerProcess::PeerProcess(const std::string& script, const std::vector<std::string>& arguments, bool listens)
{
    std::vector<std::string> args = {script};
    args.insert(args.end(), arguments.begin(), arguments.end());
    spawn(args, listens);
}

bool PeerProcess::line(const std::string& text)
{
    std::string whole = text + "\n";
    return toPeer >= 0 && writeWhole(toPeer, whole.data(), whole.size());
}

void PeerProcess::spawn(std::vector<std::string> args, bool listens)
{
    int in[2];
    int out[2];
    // Close-on-exec keeps our ends of the pipes out of the child. If it inherited the write end of
    // its own input, closing toPeer would not give it an end of file. The dup2 actions below make
    // copies without the flag.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)
        return;
    // Inserted before the pointers are collected, because argv points into the strings of args.
    args.insert(args.begin(), "/usr/bin/python3");
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(&a[0]);
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    // Our copies of the child's ends are closed next. With out[1] still open here, the reader
    // thread would see no end of file when the child exits.
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    if (rc != 0) {
        ::close(in[1]);
        ::close(out[0]);
        return;
    }
    child = pid;
    toPeer = in[1];
    fromPeer = out[0];
    // Started only now, since readLoop() uses fromPeer, and before the wait below, which needs its
    // events.
    reader = std::thread(&PeerProcess::readLoop, this);
    if (!listens)
        return;
    // On a time-out this is a null value and the port stays 0, though running() is still true.
    Json listening = waitFor("listening", std::chrono::seconds(20));
    listenPort = int(listening["port"].asInt());
}

// The order matters: the child is asked to quit and its input closed, then it gets about five
// seconds (100 waits of 50 ms) before it is killed. The reader is joined after that, because its
// read returns once the output pipe has no writer left, and fromPeer is closed only when nobody
// reads it any more.
PeerProcess::~PeerProcess()
{
    if (toPeer >= 0) {
        const char quit[] = "{\"cmd\":\"quit\"}\n";
        writeWhole(toPeer, quit, sizeof quit - 1);
        ::close(toPeer);
    }
    if (child > 0) {
        int status = 0;
        bool ended = false;
        for (int i = 0; i < 100 && !ended; ++i) {
            ended = waitpid(child, &status, WNOHANG) == child;
            if (!ended)
                usleep(50000);
        }
        if (!ended) {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
        }
    }
    if (reader.joinable())
        reader.join();
    if (fromPeer >= 0)
        ::close(fromPeer);
}

void PeerProcess::readLoop()
{
    std::string pending;
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(fromPeer, buffer, sizeof buffer);
        if (n <= 0)
            return;
        // A read can end in the middle of a line, so the unfinished rest stays in pending for the
        // next one. After {"a":1}, a newline and {"b" have arrived, start is 8 and only {"b" is
        // kept.
        pending.append(buffer, size_t(n));
        size_t start = 0;
        for (size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1) {
            std::string line = pending.substr(start, end - start);
            try {
                Json event = Json::parse(line);
                // Only the append is under the lock; the parsing is done before.
                std::lock_guard<std::mutex> hold(lock);
                received.push_back(std::move(event));
            } catch (const std::exception&) {
                // A line that is not JSON, such as a Python traceback, goes to the test's error
                // output and reading goes on.
                std::fprintf(stderr, "peer printed: %s\n", line.substr(0, 300).c_str());
            }
        }
        pending.erase(0, start);
    }
}

// match runs with the lock held, so it must not call methods of this object that take the lock,
// such as events() or eventCount(). When the time runs out, from is unchanged and the result is a
// null value.
Json PeerProcess::waitFor(const std::string& event, const std::function<bool(const Json&)>& match, size_t& from,
                          std::chrono::milliseconds limit)
{
    Json found;
    bool ok = pumpEventsUntil(
        [&] {
            std::lock_guard<std::mutex> hold(lock);
            for (size_t i = from; i < received.size(); ++i) {
                const Json& e = received[i];
                if (e["event"].str() == event && (!match || match(e))) {
                    found = e;
                    from = i + 1;
                    return true;
                }
            }
            return false;
        },
        limit);
    return ok ? found : Json();
}

Json PeerProcess::waitFor(const std::string& event, std::chrono::milliseconds limit)
{
    // Searches from the start, so an event that arrived before the call counts as well.
    size_t from = 0;
    return waitFor(event, nullptr, from, limit);
}

Json PeerProcess::command(const std::string& json, std::chrono::milliseconds limit)
{
    // The id is spliced in before the closing brace, so the text has to end with exactly that
    // character.
    if (toPeer < 0 || json.empty() || json.back() != '}')
        return Json();
    int id = nextCommandId++;
    std::string line = json.substr(0, json.size() - 1);
    // With id 3, {"cmd":"quit"} becomes {"cmd":"quit","id":3}, while an empty object needs no
    // comma and becomes {"id":3}.
    line += (line.size() > 1 ? ",\"id\":" : "\"id\":") + std::to_string(id) + "}\n";
    // Taken before the command is written, so that even an immediate answer lies within the
    // search.
    size_t from = eventCount();
    if (!writeWhole(toPeer, line.data(), line.size()))
        return Json();
    Json result;
    pumpEventsUntil(
        [&] {
            std::lock_guard<std::mutex> hold(lock);
            for (size_t i = from; i < received.size(); ++i) {
                const Json& e = received[i];
                if (e["event"].str() == "ok" && e["id"].asInt() == id) {
                    result = e;
                    return true;
                }
                // A refusal is recognised by the command text the event quotes in its line field.
                // Returning true ends the wait at once, with result still null.
                if (e["event"].str() == "error" && e["line"].str().find("\"id\":" + std::to_string(id)) != std::string::npos) {
                    std::fprintf(stderr, "peer refused %s: %s\n", json.c_str(), e["error"].str().c_str());
                    return true;
                }
            }
            return false;
        },
        limit);
    return result;
}

// Gives copies of what has arrived so far, without waiting or pumping events.
std::vector<Json> PeerProcess::events(const std::string& event)
{
    std::lock_guard<std::mutex> hold(lock);
    std::vector<Json> out;
    for (const Json& e : received)
        if (e["event"].str() == event)
            out.push_back(e);
    return out;
}

size_t PeerProcess::eventCount()
{
    std::lock_guard<std::mutex> hold(lock);
    return received.size();
}

std::unique_ptr<PeerProcess> startManualHubPeer(const std::string& dir, const std::string& devices,
                                                const std::string& hello)
{
    // The temporary stream is closed at the end of the statement, so the document is complete
    // before the peer starts.
    std::ofstream(dir + "/devices.json") << devices;
    auto peer = std::make_unique<PeerProcess>(
        std::vector<std::string>{"--auto", "--devices", dir + "/devices.json", "--hello", hello});
    // Written after the start because the port is known only once the peer listens.
    if (peer->running())
        std::ofstream(dir + "/qbui.ini") << "[General]\nAutoFind=0\n[Settings]\nManualHubs=127.0.0.1:"
                                         << peer->port() << "\n";
    return peer;
}
