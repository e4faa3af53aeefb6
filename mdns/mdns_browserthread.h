#pragma once

#include "mdnsengine.h"
#include "mylistener.h"

#include <QThread>

#include <memory>

// The discovery thread: browses for TESK devices and, about twice a second,
// sends one update event per device that still resolves and one removal
// event per device that went away (texts: DeviceEvent).
class mDNS_BrowserThread : public QThread
{
    Q_OBJECT

public:
    static const QString serviceType;

    explicit mDNS_BrowserThread(std::unique_ptr<MdnsEngine> engine, QObject *parent = nullptr);

    static QString parseAddress(const QByteArray &address);

    // The loop's two steps, public so that a test can drive them: start the
    // browse, and make one pass (resolve every known device afresh, then
    // repeat the removal of every departed one).
    void start_browse();
    void run_pass();

signals:
    void get_sub_new(const QString &text);
    // One short line for the status bar while the mDNS service cannot be
    // reached; an empty text once discovery runs again.
    void discovery_status(const QString &text);

protected:
    void run() override;

private:
    void reportAvailability();

    std::unique_ptr<MdnsEngine> engine;
    MyListener listener;
    bool engineAvailable = true;
};
