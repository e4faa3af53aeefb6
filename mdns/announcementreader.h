#pragma once

#include "announcementlistener.h"
#include "ownerlabels.h"

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

// Reads the announcements on a thread of its own, so that a flood of
// datagrams never waits behind Avahi's callbacks (and so overflows the
// socket's buffer), nor holds them up. Every wake-up drains the socket;
// datagrams that name no wanted owner are dropped undecoded, and the
// records of the rest are handed on a batch at a time.
class AnnouncementReader
{
public:
    using Take = std::function<void(std::vector<AnnouncementListener::Record> &&records)>;

    // `take` runs on the reader's thread; `wanted` must outlive the reader.
    AnnouncementReader(const OwnerLabels &wanted, Take take);
    ~AnnouncementReader();
    AnnouncementReader(const AnnouncementReader &) = delete;
    AnnouncementReader &operator=(const AnnouncementReader &) = delete;

    // Asks the link through the reader's socket, whose answers it reads.
    bool ask(const QByteArray &question) const { return listener.ask(question); }

    // Ends the thread; no `take` runs after it returns. Without the
    // socket (it could not be opened) there is no thread: devices are then
    // kept up to date by the probes' answers alone.
    void stop();

private:
    void run();

    AnnouncementListener listener;
    const OwnerLabels &wanted;
    Take take;
    std::atomic<bool> stopping{false};
    std::thread thread;
};
