#pragma once

#include "mdnsengine.h"
#include "mylistener.h"

#include <QHash>
#include <QThread>

#include <memory>

// The discovery thread: browses for TESK devices and, about twice a second,
// sends one update event per device whose record the engine holds and one
// removal event per device that went away (texts: DeviceEvent). Between
// passes, a device that came, changed or went gets its event at once.
class mDNS_BrowserThread : public QThread
{
    Q_OBJECT

public:
    static const QString serviceType;

    explicit mDNS_BrowserThread(std::unique_ptr<MdnsEngine> engine, QObject *parent = nullptr);

    static QString parseAddress(const QByteArray &address);

    // The loop's steps, public so that a test can drive them: start the
    // browse; make one pass (an update from the engine's newest record of
    // every known device, then the removal of every departed one); and send
    // the events of the devices that came, changed or went since the last
    // look.
    void start_browse();
    void run_pass();
    void send_changes();

signals:
    void get_sub_new(const QString &text);
    // One short line for the status bar while the mDNS service cannot be
    // reached; an empty text once discovery runs again.
    void discovery_status(const QString &text);

protected:
    void run() override;

private:
    void reportAvailability();
    void sendChanges(const MyListener::Changes &changes);
    void sendUpdate(const QString &name);
    void sendRemovals(const QStringList &names);
    QString updateTextOf(const QString &name, const ServiceRecord &record);

    // Declared first, so destroyed last: the engine's threads call it until
    // the engine is gone.
    MyListener listener;
    std::unique_ptr<MdnsEngine> engine;
    bool engineAvailable = true;

    // The last update text of each known device and the record it was
    // written from: most records repeat, and so can their text.
    struct SentText
    {
        ServiceRecord record;
        QString text;
    };
    QHash<QString, SentText> sent_texts;
};
