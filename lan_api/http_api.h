#pragma once

#include <QByteArray>
#include <QString>

#include <nlohmann/json.hpp>

#include <optional>

// What one POST gave: whether a reply came, and its body as text.
struct PostResult
{
    bool result = false;
    QString text;
};

// Sends one command body to a device and writes the exchange to the request
// log. Each call blocks its thread for at most the time-out, so it belongs
// on a worker's thread, never on the interface thread.
class Http_API
{
public:
    static constexpr int timeoutMs = 3000;
    // A longer reply is no device's answer; it counts as no reply.
    static constexpr int maxReplyBytes = 1 << 20;
    static constexpr const char *logFileName = "log.txt";

    PostResult postRequest(const QString &url, const nlohmann::ordered_json &body);

    // Appends one entry to the request log, or drops it silently.
    static void write_log(const QString &text);

    QString send_text;      // body of the last POST
    QString send_response;  // last reply received

private:
    static std::optional<QByteArray> exchange(const QString &url, const QByteArray &body);
};
