// Device events as discovery writes them and the main window reads them.
#include "deviceevent.h"

#include <QtTest>

namespace {

// This is the data1 TXT value of every update row; `readBack` checks its startup and pulseWidth
// values after parsing.
const QByteArray state = R"({"switch":"on","startup":"stay","pulse":"off","pulseWidth":2500,"rssi":-48})";

QString updateOf(const QString &instanceName, const DeviceEvent::TxtEntries &txt)
{
    return DeviceEvent::updateText(DeviceEvent::deviceIdOf(instanceName), QStringLiteral("10.77.1.10"), 8081, txt);
}

} // namespace

class DeviceEventTest : public QObject
{
    Q_OBJECT

private slots:
    void readBack_data();
    void readBack();
};

// What an event text reads as: "update" or "removal" and its Device ID, or
// "invalid".
void DeviceEventTest::readBack_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("id");

    const DeviceEvent::TxtEntries txt = {{"type", "tesk_plug"}, {"data1", state}};
    QTest::newRow("update") << updateOf("norvexa_a1b2c3d4e5._norvexa._tcp.local.", txt) << "update" << "a1b2c3d4e5";
    QTest::newRow("TXT value with a line feed and quotes")
            << updateOf("norvexa_a1b2c3d4e5._norvexa._tcp.local.", {{"data1", state}, {"note", "a\n\"b\"\r\n"}})
            << "update" << "a1b2c3d4e5";
    QTest::newRow("removal") << DeviceEvent::removalText("a1b2c3d4e5") << "removal" << "a1b2c3d4e5";
    // An input of the event harness: the ID "ab\nDEL\nxyz" made this
    // update read as the removal of "ab".
    QTest::newRow("ID holding line feeds and DEL")
            << updateOf("norvexa_ab\nDEL\nxyz._norvexa._tcp.local.", txt) << "invalid" << "";
    // The removal text for the same ID must be refused too, so an ID holding line feeds is
    // rejected in both kinds of event.
    QTest::newRow("removal of that ID") << DeviceEvent::removalText("ab\nDEL\nxyz") << "invalid" << "";
    // One line too many makes an otherwise valid update invalid. For a removal, even the empty
    // third line left by a trailing line feed is enough.
    QTest::newRow("update with a fifth line")
            << updateOf("norvexa_a1b2c3d4e5._norvexa._tcp.local.", txt) + "\nDEL" << "invalid" << "";
    QTest::newRow("removal with a third line") << "a1b2c3d4e5\nDEL\n" << "invalid" << "";
}

void DeviceEventTest::readBack()
{
    QFETCH(QString, text);
    QFETCH(QString, kind);
    QFETCH(QString, id);

    const DeviceEvent::Parsed event = DeviceEvent::parse(text);
    // Update rows also check the fixed address, the port as text, and two values from `state`.
    // This shows the TXT data survives intact even when another entry holds line feeds and quotes.
    if (const auto *update = std::get_if<DeviceEvent::Update>(&event)) {
        QCOMPARE(QString("update"), kind);
        QCOMPARE(update->id, id);
        QCOMPARE(update->status.ip, QString("10.77.1.10"));
        QCOMPARE(update->status.port, QString("8081"));
        QCOMPARE(update->status.startup, QString("stay"));
        QCOMPARE(update->status.pulseWidth, nlohmann::ordered_json(2500));
    } else if (const auto *removal = std::get_if<DeviceEvent::Removal>(&event)) {
        QCOMPARE(QString("removal"), kind);
        QCOMPARE(removal->id, id);
    } else {
        // A text that is neither an update nor a removal must be expected as invalid; the ID
        // column is then not read.
        QCOMPARE(QString("invalid"), kind);
    }
}

QTEST_GUILESS_MAIN(DeviceEventTest)
#include "tst_deviceevent.moc"
