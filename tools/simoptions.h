#pragma once

#include "faults.h"

#include <QHash>
#include <QHostAddress>
#include <QString>
#include <QStringList>

// The simulator's command line.
struct SimOptions
{
    enum class Parse { Run, Help, Error };

    int count = 1;
    QString interfaceName = QStringLiteral("lo");  // where the devices are published
    QHostAddress firstAddress = QHostAddress(QStringLiteral("127.0.0.2"));
    quint16 firstPort = 8081;
    int firstIndex = 0;           // the index, hence the ID, of device 0
    QHash<int, FaultSet> faults;  // by device index
    QString recordFile;
    int driftSeconds = 5;         // 0: the signal never drifts

    Parse parse(const QStringList &arguments);
    QString error;
    QString helpText;

    static constexpr int maxCount = 5000;
    static constexpr int maxFirstIndex = 1000000;
};
