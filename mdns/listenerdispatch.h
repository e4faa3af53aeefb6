#pragma once

#include "mdnsengine.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

// Makes the browse listener's calls one at a time on a thread of its own:
// Avahi runs its callbacks on the poll thread with the poll lock held, and
// a listener may resolve from within a call, which needs that thread.
class ListenerDispatch
{
public:
    enum class Kind { Added, Removed, Changed };

    explicit ListenerDispatch(MdnsEngine &engine);
    ~ListenerDispatch();
    ListenerDispatch(const ListenerDispatch &) = delete;
    ListenerDispatch &operator=(const ListenerDispatch &) = delete;

    // Whom to call, for which type. Set once, before the first queue().
    void setListener(MdnsBrowseListener *listener, const QString &type);
    void queue(Kind kind, const QString &name);
    // Ends the thread after the call that runs; later calls are dropped.
    void stop();

private:
    struct Call
    {
        Kind kind;
        QString name;
    };

    void run();

    MdnsEngine &engine;
    // Written before any call is queued; the queue's mutex carries them to
    // the dispatch thread.
    MdnsBrowseListener *listener = nullptr;
    QString browsedType;

    std::mutex lock;
    std::condition_variable changed;
    std::deque<Call> calls;
    bool stopping = false;
    std::thread thread;
};
