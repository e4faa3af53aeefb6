#pragma once

#include "mdnsengine.h"

#include <QHash>
#include <QMutex>
#include <QMutexLocker>

#include <atomic>

// An mDNS engine whose services the test sets up by hand. announce(),
// withdraw() and change() call the listener on the caller's thread, as the
// real engine's dispatch thread would. A resolve and latest() both give the
// record set up for the name; resolves are counted.
class FakeEngine : public MdnsEngine
{
public:
    void browse(const QString &type, MdnsBrowseListener *browseListener) override
    {
        QMutexLocker locker(&lock);
        browsedType = type;
        listener = browseListener;
    }

    std::optional<ServiceRecord> resolve(const QString &type, const QString &name) override
    {
        ++resolves;
        std::optional<ServiceRecord> record = latest(name);
        if (record)
            record->type = type;
        return record;
    }

    std::optional<ServiceRecord> latest(const QString &name) override
    {
        QMutexLocker locker(&lock);
        const auto found = records.constFind(name);
        if (found == records.constEnd())
            return std::nullopt;
        return *found;
    }

    bool isAvailable() const override { return available; }

    // The record that resolving `name` yields; without one, resolves fail.
    void setRecord(const QString &name, const ServiceRecord &record)
    {
        QMutexLocker locker(&lock);
        records.insert(name, record);
    }
    void dropRecord(const QString &name)
    {
        QMutexLocker locker(&lock);
        records.remove(name);
    }

    void announce(const QString &name) { currentListener()->add_service(*this, currentType(), name); }
    void withdraw(const QString &name) { currentListener()->remove_service(*this, currentType(), name); }
    // The device announces a new record.
    void change(const QString &name, const ServiceRecord &record)
    {
        setRecord(name, record);
        currentListener()->update_service(*this, currentType(), name);
    }

    QString currentType() const
    {
        QMutexLocker locker(&lock);
        return browsedType;
    }

    std::atomic<bool> available{true};
    std::atomic<int> resolves{0};

protected:
    MdnsBrowseListener *currentListener() const
    {
        QMutexLocker locker(&lock);
        return listener;
    }

private:
    mutable QMutex lock;
    QHash<QString, ServiceRecord> records;
    MdnsBrowseListener *listener = nullptr;
    QString browsedType;
};
