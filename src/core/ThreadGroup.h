#pragma once

#include <functional>
#include <list>
#include <mutex>
#include <utility>

#include "core/ThreadStart.h"

// Threads started on demand (one per client, one per session) by an owner
// that must not return while one of them runs. A finished thread is joined
// at the next start, so finished ones do not pile up; join() waits for the
// rest. The owner makes its threads end (shuts their sockets, sets its stop
// flag) before it calls join().
class ThreadGroup {
public:
    // routeLog false: for many short threads that seldom log; such a thread
    // calls workerlog::attachThisThread just before it logs.
    explicit ThreadGroup(bool routeLog = true) : routeLogs(routeLog) {}
    ThreadGroup(const ThreadGroup&) = delete;
    ThreadGroup& operator=(const ThreadGroup&) = delete;
    ~ThreadGroup() { join(); }

    // Runs body on a new thread of the group. False, logged by startThread,
    // when the system refused the thread; body has not run then.
    bool start(const char* what, std::function<void()> body)
    {
        std::lock_guard<std::mutex> lock(mutex);
        reapFinished();
        auto member = members.emplace(members.end());
        // The new thread marks itself finished under the same lock, so it
        // cannot do so before its slot has been filled here.
        if (threadstart::start(member->thread, what, routeLogs, [this, member, body = std::move(body)] {
                body();
                std::lock_guard<std::mutex> done(mutex);
                member->finished = true;
            }))
            return true;
        members.erase(member);
        return false;
    }

    // Joins every thread of the group, running or finished.
    void join()
    {
        std::list<Member> all;
        {
            std::lock_guard<std::mutex> lock(mutex);
            // Splicing keeps the nodes where the threads mark themselves.
            all.splice(all.end(), members);
        }
        for (Member& member : all)
            member.thread.join();
    }

private:
    struct Member {
        WorkerThread thread;
        bool finished = false;
    };

    // Under mutex. A finished thread only has its return left to do.
    void reapFinished()
    {
        for (auto it = members.begin(); it != members.end();) {
            if (!it->finished) {
                ++it;
                continue;
            }
            it->thread.join();
            it = members.erase(it);
        }
    }

    const bool routeLogs;
    std::mutex mutex;
    std::list<Member> members;
};
