/*
 * Publishes each device of a fleet as an Avahi address record plus a service, IPv4 only, on one
 * interface, using one entry group per slot. start must succeed first: it resolves the interface
 * index, creates the threaded poll and client, and starts the poll thread. publish, updateTxt and
 * withdraw then use that poll and client under PollLock from the Qt thread. Avahi's callbacks
 * reach the Qt side only as queued calls that emit established, failed or clientFailed. Each
 * Slot's address is handed to Avahi as callback data, so slots_ is sized once in the constructor
 * and never resized.
 */
#include "avahipublisher.h"

#include <avahi-common/error.h>
#include <avahi-common/strlst.h>

#include <net/if.h>

namespace {

const char serviceType[] = "_norvexa._tcp";

// Holds the threaded poll's lock for one scope. It cannot be copied, so each lock is released
// exactly once.
class PollLock
{
public:
    explicit PollLock(AvahiThreadedPoll *poll)
        : poll(poll)
    {
        avahi_threaded_poll_lock(poll);
    }
    ~PollLock() { avahi_threaded_poll_unlock(poll); }
    PollLock(const PollLock &) = delete;
    PollLock &operator=(const PollLock &) = delete;

private:
    AvahiThreadedPoll *poll;
};

// Owns an AvahiStringList built in the order given.
class TxtList
{
public:
    explicit TxtList(const QList<QByteArray> &entries)
    {
        // Avahi string lists grow at the front, so adding from last to first keeps the given
        // order. Passing explicit sizes lets entries hold any bytes.
        for (auto it = entries.crbegin(); it != entries.crend(); ++it)
            list = avahi_string_list_add_arbitrary(list, reinterpret_cast<const uint8_t *>(it->constData()), size_t(it->size()));
    }
    ~TxtList() { avahi_string_list_free(list); }
    TxtList(const TxtList &) = delete;
    TxtList &operator=(const TxtList &) = delete;
    AvahiStringList *get() const { return list; }

private:
    AvahiStringList *list = nullptr;
};

} // namespace

AvahiPublisher::AvahiPublisher(int slotCount, const QString &interfaceName, QObject *parent)
    : QObject(parent)
    , interfaceName(interfaceName)
    , slots_(size_t(slotCount))
{
    // The back pointer and index let onGroupState name the slot it reports on.
    for (int i = 0; i < slotCount; ++i) {
        slots_[size_t(i)].publisher = this;
        slots_[size_t(i)].index = i;
    }
}

AvahiPublisher::~AvahiPublisher()
{
    // Nothing to free when start never created a poll.
    if (!poll)
        return;
    // Once the poll thread has stopped no callback can race the teardown.
    // Freeing the client withdraws every group, which says goodbye.
    avahi_threaded_poll_stop(poll);
    if (client)
        avahi_client_free(client);
    avahi_threaded_poll_free(poll);
}

bool AvahiPublisher::start(QString *error)
{
    // if_nametoindex gives 0 for an unknown name.
    interfaceIndex = int(if_nametoindex(interfaceName.toLocal8Bit().constData()));
    if (interfaceIndex == 0) {
        *error = QStringLiteral("no interface %1").arg(interfaceName);
        return false;
    }
    // Each failure below returns at once and leaves whatever was already created to the
    // destructor.
    poll = avahi_threaded_poll_new();
    if (!poll) {
        *error = QStringLiteral("cannot create the Avahi poll");
        return false;
    }
    int code = 0;
    client = avahi_client_new(avahi_threaded_poll_get(poll), AvahiClientFlags(0), onClientState, this, &code);
    if (!client) {
        *error = QStringLiteral("cannot reach the Avahi daemon: %1").arg(QString::fromUtf8(avahi_strerror(code)));
        return false;
    }
    if (avahi_threaded_poll_start(poll) < 0) {
        *error = QStringLiteral("cannot start the Avahi poll thread");
        return false;
    }
    return true;
}

void AvahiPublisher::publish(int index, const PublishedService &service)
{
    // index must lie in 0 to slotCount - 1.
    Slot &slot = slots_[size_t(index)];
    slot.service = service;
    QString error;
    {
        PollLock lock(poll);
        // The group is created once per slot and kept. withdraw and failed publishing only reset
        // it, so a later publish refills the same group.
        if (!slot.group)
            slot.group = avahi_entry_group_new(client, onGroupState, &slot);
        // Short-circuits: a missing group, a failed entry or a failed commit each leave the slot
        // unpublished. The error text is read before the reset.
        slot.published = slot.group && addEntries(slot) && avahi_entry_group_commit(slot.group) == 0;
        if (!slot.published) {
            error = lastError();
            if (slot.group)
                avahi_entry_group_reset(slot.group);
        }
    }
    // Outside the lock: a receiver may well call back into the publisher.
    if (!slot.published)
        emit failed(index, error);
}

bool AvahiPublisher::addEntries(Slot &slot)
{
    const PublishedService &service = slot.service;
    AvahiAddress address;
    // An address that does not parse as IPv4 fails the slot.
    if (!avahi_address_parse(service.address.toString().toLatin1().constData(), AVAHI_PROTO_INET, &address))
        return false;
    // The TXT list lives until the function returns, which is past the service call that reads it.
    const TxtList txt(service.txt);
    // On a LAN the device's address is one of the host's own, whose reverse
    // record avahi would see as a collision.
    return avahi_entry_group_add_address(slot.group, interfaceIndex, AVAHI_PROTO_INET, AVAHI_PUBLISH_NO_REVERSE,
                                         service.hostName.constData(), &address) == 0
        && avahi_entry_group_add_service_strlst(slot.group, interfaceIndex, AVAHI_PROTO_INET, AvahiPublishFlags(0),
                                                service.instanceName.constData(), serviceType, nullptr,
                                                service.hostName.constData(), service.port, txt.get()) == 0;
}

void AvahiPublisher::updateTxt(int index, const QList<QByteArray> &txt)
{
    Slot &slot = slots_[size_t(index)];
    slot.service.txt = txt;
    // An unpublished slot only keeps the new TXT in its stored service.
    if (!slot.published)
        return;
    const TxtList list(txt);
    QString error;
    {
        PollLock lock(poll);
        if (avahi_entry_group_update_service_txt_strlst(slot.group, interfaceIndex, AVAHI_PROTO_INET,
                                                        AvahiPublishFlags(0), slot.service.instanceName.constData(),
                                                        serviceType, nullptr, list.get()) < 0)
            error = lastError();
    }
    if (!error.isEmpty())
        emit failed(index, error);
}

void AvahiPublisher::withdraw(int index)
{
    Slot &slot = slots_[size_t(index)];
    if (!slot.published)
        return;
    // Cleared first, so updateTxt and a second withdraw skip this slot. The group survives the
    // reset and is reused.
    slot.published = false;
    PollLock lock(poll);
    avahi_entry_group_reset(slot.group);
}

QString AvahiPublisher::lastError() const
{
    return QString::fromUtf8(avahi_strerror(avahi_client_errno(client)));
}

void AvahiPublisher::onClientState(AvahiClient *client, AvahiClientState state, void *userdata)
{
    if (state != AVAHI_CLIENT_FAILURE)
        return;
    auto *publisher = static_cast<AvahiPublisher *>(userdata);
    // The reason is read on the calling thread. Only the signal travels through the queue.
    const QString reason = QString::fromUtf8(avahi_strerror(avahi_client_errno(client)));
    QMetaObject::invokeMethod(publisher, [publisher, reason] { emit publisher->clientFailed(reason); },
                              Qt::QueuedConnection);
}

void AvahiPublisher::onGroupState(AvahiEntryGroup *, AvahiEntryGroupState state, void *userdata)
{
    // Runs on the poll thread, or on the Qt thread inside a locked call:
    // either way only a queued call leaves here.
    auto *slot = static_cast<Slot *>(userdata);
    AvahiPublisher *publisher = slot->publisher;
    const int index = slot->index;
    // Registering and uncommitted states report nothing. Only establishment, collision and failure
    // reach the Qt side.
    if (state == AVAHI_ENTRY_GROUP_ESTABLISHED) {
        QMetaObject::invokeMethod(publisher, [publisher, index] { emit publisher->established(index); },
                                  Qt::QueuedConnection);
    } else if (state == AVAHI_ENTRY_GROUP_COLLISION || state == AVAHI_ENTRY_GROUP_FAILURE) {
        const QString reason = state == AVAHI_ENTRY_GROUP_COLLISION ? QStringLiteral("name collision")
                                                                     : QStringLiteral("publishing failed");
        QMetaObject::invokeMethod(publisher, [publisher, index, reason] { emit publisher->failed(index, reason); },
                                  Qt::QueuedConnection);
    }
}
