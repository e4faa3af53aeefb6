#pragma once

#include "mdnsengine.h"
#include "orderedmap.h"

#include <QMutex>
#include <QStringList>
#include <QWaitCondition>

// Keeps the TESK devices that the browse has found (`all_info_dict`), those
// that went away and have not come back (`all_del_sub`), and which of them
// came, changed or went since the discovery thread last looked. The engine
// calls it on its own thread; the discovery thread takes copies.
class MyListener : public MdnsBrowseListener
{
public:
    using ServiceMap = OrderedMap<QString, ServiceRecord>;

    // Devices that went away and are remembered, newest last: made-up
    // devices that come and go would otherwise grow the list, and the
    // removal events of every pass, without end. Only the first removal
    // event of a device has an effect, and it is sent the moment it goes.
    static constexpr int maxDeparted = 1024;

    // Devices that came, changed or went, in the order of their first such
    // event, each once.
    struct Changes
    {
        QStringList updated; // known now
        QStringList departed; // gone now
    };

    void add_service(MdnsEngine &engine, const QString &type, const QString &name) override;
    void remove_service(MdnsEngine &engine, const QString &type, const QString &name) override;
    void update_service(MdnsEngine &engine, const QString &type, const QString &name) override;

    ServiceMap services() const;
    QStringList removed() const;
    // The changes since the last call.
    Changes takeChanges();
    // The same, waiting up to `ms` for one when there is none yet.
    Changes waitForChanges(unsigned long ms);

    static bool isTeskDevice(const ServiceRecord &record);

private:
    // Under the lock.
    void noteChange(const QString &name);
    Changes sortChanges();

    // Guards the members below; never held while resolving.
    mutable QMutex lock;
    ServiceMap all_info_dict;
    QStringList all_del_sub;
    QStringList touched;
    QWaitCondition changeCame;
};
