#include "requestrecorder.h"

#include "httpconnection.h"

#include <QDateTime>
#include <QTextCodec>

#include <nlohmann/json.hpp>

namespace {

bool isUtf8(const QByteArray &bytes)
{
    QTextCodec::ConverterState state;
    QTextCodec::codecForName("UTF-8")->toUnicode(bytes.constData(), bytes.size(), &state);
    return state.invalidChars == 0 && state.remainingChars == 0;
}

} // namespace

bool RequestRecorder::open(const QString &fileName, QString *error)
{
    file.setFileName(fileName);
    if (file.open(QIODevice::WriteOnly | QIODevice::Append))
        return true;
    *error = file.errorString();
    return false;
}

void RequestRecorder::record(const QString &deviceId, const HttpRequest &request)
{
    // "body" is the text when it is valid UTF-8, else null; "bodyBase64"
    // always holds the exact bytes.
    nlohmann::ordered_json line = {
        {"time", QDateTime::currentDateTime().toString(Qt::ISODateWithMs).toStdString()},
        {"device", deviceId.toStdString()},
        {"method", request.method.toStdString()},
        {"path", request.path.toStdString()},
        {"body", nullptr},
        {"bodyBase64", request.body.toBase64().toStdString()},
    };
    if (isUtf8(request.body))
        line["body"] = request.body.toStdString();
    file.write(QByteArray::fromStdString(line.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace)) + '\n');
    file.flush();
}
