#pragma once

#include "mdnsengine.h"
#include "orderedmap.h"

#include <QMutex>
#include <QStringList>

// Keeps the TESK devices that the browse has found (`all_info_dict`) and
// those that went away and have not come back (`all_del_sub`). The engine
// calls it on its own thread; the discovery thread takes copies.
class MyListener : public MdnsBrowseListener
{
public:
    using ServiceMap = OrderedMap<QString, ServiceRecord>;

    void add_service(MdnsEngine &engine, const QString &type, const QString &name) override;
    void remove_service(MdnsEngine &engine, const QString &type, const QString &name) override;

    ServiceMap services() const;
    QStringList removed() const;

    static bool isTeskDevice(const ServiceRecord &record);

private:
    // Guards both members; never held while resolving.
    mutable QMutex lock;
    ServiceMap all_info_dict;
    QStringList all_del_sub;
};
