#include "mylistener.h"

#include <QMutexLocker>

#include <utility>

void MyListener::add_service(MdnsEngine &engine, const QString &type, const QString &name)
{
    const std::optional<ServiceRecord> record = engine.resolve(type, name);
    if (!record || record->address.size() < 4 || !isTeskDevice(*record))
        return;

    QMutexLocker locker(&lock);
    all_info_dict.insert_or_assign(name, *record);
    all_del_sub.removeOne(name);
    // A device that comes or comes back is shown without waiting for a pass.
    if (!changed.contains(name))
        changed.append(name);
}

void MyListener::remove_service(MdnsEngine &, const QString &, const QString &name)
{
    QMutexLocker locker(&lock);
    if (all_info_dict.erase(name))
        all_del_sub.append(name);
    changed.removeOne(name);
}

void MyListener::update_service(MdnsEngine &, const QString &, const QString &name)
{
    QMutexLocker locker(&lock);
    if (all_info_dict.contains(name) && !changed.contains(name))
        changed.append(name);
}

MyListener::ServiceMap MyListener::services() const
{
    QMutexLocker locker(&lock);
    return all_info_dict;
}

QStringList MyListener::removed() const
{
    QMutexLocker locker(&lock);
    return all_del_sub;
}

QStringList MyListener::takeChanged()
{
    QMutexLocker locker(&lock);
    return std::exchange(changed, QStringList());
}

bool MyListener::isTeskDevice(const ServiceRecord &record)
{
    for (const auto &entry : record.txt) {
        if (entry.first == "type")
            return entry.second == "tesk_plug";
    }
    return false;
}
