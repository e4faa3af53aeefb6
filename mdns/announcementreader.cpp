#include "announcementreader.h"

#include <poll.h>

namespace {
// How long a wait for datagrams lasts before the thread looks whether it
// is to end.
constexpr int waitMs = 200;
} // namespace

AnnouncementReader::AnnouncementReader(const OwnerLabels &wanted, Take take)
    : wanted(wanted), take(std::move(take))
{
    if (listener.socket() >= 0)
        thread = std::thread(&AnnouncementReader::run, this);
}

AnnouncementReader::~AnnouncementReader()
{
    stop();
}

void AnnouncementReader::stop()
{
    stopping = true;
    if (thread.joinable())
        thread.join();
}

void AnnouncementReader::run()
{
    const auto concerns = [this](const QByteArray &packet) { return wanted.namedIn(packet); };
    while (!stopping) {
        pollfd waiting = {listener.socket(), POLLIN, 0};
        if (::poll(&waiting, 1, waitMs) <= 0)
            continue;
        // A full batch means more may be waiting.
        for (int read = AnnouncementListener::batchSize; read == AnnouncementListener::batchSize && !stopping;) {
            std::vector<AnnouncementListener::Record> records = listener.receive(concerns, &read);
            if (!records.empty())
                take(std::move(records));
        }
    }
}
