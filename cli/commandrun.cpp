/*
 * Runs one command on a ThreadForQT worker and turns each text it emits into a printed result
 * line, while a local event loop waits for the end marker. Devices that never answered are printed
 * afterwards with the failure result 1.
 */
#include "commandrun.h"

#include "cliformat.h"
#include "commandresultmessage.h"
#include "threadforqt.h"

#include <QEventLoop>

CommandRun::CommandRun(const DeviceStatusMap &map, bool json, Printer print)
    : map(map), json(json), print(std::move(print))
{
}

bool CommandRun::run(const QStringList &ids, int command_num, const nlohmann::ordered_json &command_vrg)
{
    ThreadForQT worker(nullptr, WorkerTask{&map, ids, command_num, command_vrg});
    // Each answer removes its ID once; any ID still left when the loop quits never answered.
    QStringList unanswered = ids;
    bool allSucceeded = true;
    QEventLoop loop;
    QObject::connect(&worker, &ThreadForQT::run_test_Thread, &loop, [&](const QString &text) {
        if (CommandResultMessage::isEnd(text)) {
            loop.quit();
            return;
        }
        const CommandResultMessage::Parsed message = CommandResultMessage::parse(text);
        unanswered.removeOne(message.id);
        allSucceeded = allSucceeded && succeeded(message.result);
        print(CliFormat::resultLine(message.id, message.result, json));
    });
    worker.start();
    loop.exec();

    for (const QString &id : unanswered)
        print(CliFormat::resultLine(id, DeviceResult(1), json));
    return allSucceeded && unanswered.isEmpty();
}
