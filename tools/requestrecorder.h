#pragma once

#include <QFile>
#include <QString>

struct HttpRequest;

// Writes every request the fleet receives as one JSON line, flushed at
// once, so a test can read the exact bytes a client sent while the
// simulator runs.
class RequestRecorder
{
public:
    bool open(const QString &fileName, QString *error);
    void record(const QString &deviceId, const HttpRequest &request);

private:
    QFile file;
};
