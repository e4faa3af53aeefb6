/*
 * Tracks discovered devices for a browse. The engine's callbacks resolve each added name and keep
 * only records that resolve, have an address of at least four bytes and carry the TXT type
 * tesk_plug. Every arrival, removal or update of a known name is noted in `touched`, all under one
 * mutex. Another thread reads copies through services() and removed(), and drains `touched` with
 * takeChanges() or waitForChanges(). Each noted name is then sorted by whether it is still known
 * at that moment.
 */
#include "mylistener.h"

#include <QMutexLocker>

#include <utility>

void MyListener::add_service(MdnsEngine &engine, const QString &type, const QString &name)
{
    // Resolved before the lock is taken, so a slow resolve does not stall the readers.
    const std::optional<ServiceRecord> record = engine.resolve(type, name);
    if (!record || record->address.size() < 4 || !isTeskDevice(*record))
        return;

    QMutexLocker locker(&lock);
    all_info_dict.insert_or_assign(name, *record);
    all_del_sub.removeOne(name);
    // Comings and goings are shown without waiting for a pass.
    noteChange(name);
}

void MyListener::remove_service(MdnsEngine &, const QString &, const QString &name)
{
    QMutexLocker locker(&lock);
    if (!all_info_dict.erase(name))
        return;
    all_del_sub.append(name);
    // Trims from the front, so the oldest departures are forgotten first.
    while (all_del_sub.size() > maxDeparted)
        all_del_sub.removeFirst();
    noteChange(name);
}

void MyListener::update_service(MdnsEngine &, const QString &, const QString &name)
{
    QMutexLocker locker(&lock);
    if (all_info_dict.contains(name))
        noteChange(name);
}

void MyListener::noteChange(const QString &name)
{
    if (touched.contains(name))
        return;
    touched.append(name);
    changeCame.wakeAll();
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

MyListener::Changes MyListener::takeChanges()
{
    QMutexLocker locker(&lock);
    return sortChanges();
}

MyListener::Changes MyListener::waitForChanges(unsigned long ms)
{
    QMutexLocker locker(&lock);
    if (touched.isEmpty())
        changeCame.wait(&lock, ms);
    return sortChanges();
}

MyListener::Changes MyListener::sortChanges()
{
    Changes changes;
    for (const QString &name : std::exchange(touched, QStringList()))
        (all_info_dict.contains(name) ? changes.updated : changes.departed) << name;
    return changes;
}

bool MyListener::isTeskDevice(const ServiceRecord &record)
{
    for (const auto &entry : record.txt) {
        if (entry.first == "type")
            return entry.second == "tesk_plug";
    }
    return false;
}
