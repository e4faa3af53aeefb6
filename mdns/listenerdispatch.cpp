/*
 * Calls go into one deque under one mutex, and the thread started in the constructor drains them
 * in order. It waits on the condition variable, takes the front call and makes it with the mutex
 * released. stop() raises the flag and joins that thread.
 */
#include "listenerdispatch.h"

ListenerDispatch::ListenerDispatch(MdnsEngine &engine) : engine(engine), thread(&ListenerDispatch::run, this) {}

ListenerDispatch::~ListenerDispatch()
{
    stop();
}

void ListenerDispatch::setListener(MdnsBrowseListener *browseListener, const QString &type)
{
    std::lock_guard<std::mutex> guard(lock);
    listener = browseListener;
    browsedType = type;
}

void ListenerDispatch::queue(Kind kind, const QString &name)
{
    std::lock_guard<std::mutex> guard(lock);
    calls.push_back({kind, name});
    changed.notify_one();
}

void ListenerDispatch::run()
{
    std::unique_lock<std::mutex> guard(lock);
    for (;;) {
        changed.wait(guard, [this] { return stopping || !calls.empty(); });
        // Stopping is checked before the queue, so calls still queued when stop() runs are never
        // made.
        if (stopping)
            return;
        const Call call = calls.front();
        calls.pop_front();
        // Released for the call itself, so queue() is not blocked on the mutex while a listener
        // call runs.
        guard.unlock();
        switch (call.kind) {
        case Kind::Added:
            listener->add_service(engine, browsedType, call.name);
            break;
        case Kind::Removed:
            listener->remove_service(engine, browsedType, call.name);
            break;
        case Kind::Changed:
            listener->update_service(engine, browsedType, call.name);
            break;
        }
        guard.lock();
    }
}

void ListenerDispatch::stop()
{
    {
        std::lock_guard<std::mutex> guard(lock);
        stopping = true;
    }
    changed.notify_one();
    if (thread.joinable())
        thread.join();
}
