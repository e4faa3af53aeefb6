#pragma once

#include "mdnsengine.h"
#include "orderedmap.h"

#include <QMutex>
#include <QStringList>

// Keeps the TESK devices that the browse has found (`all_info_dict`), those
// that went away and have not come back (`all_del_sub`), and the known ones
// that came or changed since the discovery thread last looked. The engine
// calls it on its own thread; the discovery thread takes copies.
class MyListener : public MdnsBrowseListener
{
public:
    using ServiceMap = OrderedMap<QString, ServiceRecord>;

    void add_service(MdnsEngine &engine, const QString &type, const QString &name) override;
    void remove_service(MdnsEngine &engine, const QString &type, const QString &name) override;
    void update_service(MdnsEngine &engine, const QString &type, const QString &name) override;

    ServiceMap services() const;
    QStringList removed() const;
    // The known devices that were added or whose record changed, in the
    // order of their first such event since the last call, each once; the
    // list starts anew.
    QStringList takeChanged();

    static bool isTeskDevice(const ServiceRecord &record);

private:
    // Guards the members below; never held while resolving.
    mutable QMutex lock;
    ServiceMap all_info_dict;
    QStringList all_del_sub;
    QStringList changed;
};
