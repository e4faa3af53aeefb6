#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QVector>

#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/thread-watch.h>

#include <memory>
#include <vector>

// What one device announces: its host's address record and its service.
struct PublishedService
{
    QByteArray instanceName;
    QByteArray hostName;
    QHostAddress address;
    quint16 port = 0;
    QList<QByteArray> txt;
};

// Publishes a fleet through the Avahi daemon, one entry group per device,
// on one network interface only. Avahi runs its own poll thread; every
// call from the Qt thread takes that poll's lock, and Avahi's callbacks
// only post to the Qt thread.
class AvahiPublisher : public QObject
{
    Q_OBJECT
public:
    AvahiPublisher(int slotCount, const QString &interfaceName, QObject *parent = nullptr);
    ~AvahiPublisher() override;

    bool start(QString *error);
    void publish(int slot, const PublishedService &service);
    // Changes the TXT record in place; a withdrawn slot keeps it for later.
    void updateTxt(int slot, const QList<QByteArray> &txt);
    void withdraw(int slot);

signals:
    void established(int slot);
    void failed(int slot, const QString &reason);
    void clientFailed(const QString &reason);

private:
    struct Slot
    {
        AvahiPublisher *publisher = nullptr;
        int index = 0;
        AvahiEntryGroup *group = nullptr;
        PublishedService service;
        bool published = false;
    };

    static void onClientState(AvahiClient *client, AvahiClientState state, void *userdata);
    static void onGroupState(AvahiEntryGroup *group, AvahiEntryGroupState state, void *userdata);
    bool addEntries(Slot &slot);
    QString lastError() const;

    AvahiThreadedPoll *poll = nullptr;
    AvahiClient *client = nullptr;
    QString interfaceName;
    int interfaceIndex = 0;
    std::vector<Slot> slots_;
};
