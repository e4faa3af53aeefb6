/*
 * Feeds DeviceTracker a sequence of event texts over a fresh DeviceStatusMap. For each text it
 * checks the outcome the tracker reports, then the map's keys at the end and the relay stored for
 * the last key. `update` builds an update text whose data1 TXT value carries the relay state. An
 * optional "seq" entry changes the text without changing what is read from it. The events of a row
 * are applied in order, and each result is checked as it comes.
 */
#include "deviceevent.h"
#include "devicetracker.h"

#include <QtTest>

using Outcome = DeviceTracker::Outcome;

// The outcome vector has to be registered as a metatype before it can serve as a column of test
// data.
Q_DECLARE_METATYPE(QVector<Outcome>)

namespace {

QString update(const QString &id, const char *switchText, const QByteArray &extraTxt = {})
{
    const QByteArray data1 = QByteArray(R"({"switch":")") + switchText
                             + R"(","startup":"stay","pulse":"off","pulseWidth":500,"rssi":-50})";
    DeviceEvent::TxtEntries txt = {{"type", "tesk_plug"}, {"data1", data1}};
    // The "seq" entry is added only when one is given, so two calls without it produce the very
    // same text.
    if (!extraTxt.isEmpty())
        txt.append({"seq", extraTxt});
    return DeviceEvent::updateText(id, "127.0.0.2", 8081, txt);
}

} // namespace

class DeviceTrackerTest : public QObject
{
    Q_OBJECT

private slots:
    void outcomes_data();
    void outcomes();
};

void DeviceTrackerTest::outcomes_data()
{
    QTest::addColumn<QStringList>("events");
    QTest::addColumn<QVector<Outcome>>("outcomes");
    QTest::addColumn<QStringList>("listed"); // the map's keys at the end
    QTest::addColumn<bool>("lastOn");        // the relay stored for the last of them

    const QString a = "aaaaaaaaaa", b = "bbbbbbbbbb";
    QTest::newRow("came, then the same text")
        << QStringList{update(a, "on"), update(a, "on")} << QVector<Outcome>{Outcome::Came, Outcome::Repeated}
        << QStringList{a} << true;
    // Unchanged, as opposed to Repeated: the two texts differ only in their "seq" entry, and the
    // status read from them is equal.
    QTest::newRow("a text that only differs unread")
        << QStringList{update(a, "on", "1"), update(a, "on", "2")}
        << QVector<Outcome>{Outcome::Came, Outcome::Unchanged} << QStringList{a} << true;
    QTest::newRow("relay change")
        << QStringList{update(a, "on"), update(a, "off")} << QVector<Outcome>{Outcome::Came, Outcome::Changed}
        << QStringList{a} << false;
    QTest::newRow("went once, then ignored")
        << QStringList{update(a, "on"), update(b, "on"), DeviceEvent::removalText(a), DeviceEvent::removalText(a)}
        << QVector<Outcome>{Outcome::Came, Outcome::Came, Outcome::Went, Outcome::Ignored} << QStringList{b} << true;
    // Its last text was forgotten with it: the same text brings it back.
    QTest::newRow("back after going, at the end")
        << QStringList{update(a, "on"), update(b, "on"), DeviceEvent::removalText(a), update(a, "on")}
        << QVector<Outcome>{Outcome::Came, Outcome::Came, Outcome::Went, Outcome::Came} << QStringList{b, a} << true;
    // The second text has its four lines, but data1 holds an empty object. The third stops after
    // the address. Both are Ignored and leave a stored with its relay on.
    QTest::newRow("undecodable changes nothing")
        << QStringList{update(a, "on"), a + "\n127.0.0.2\n8081\n{\"data1\": \"{}\"}", a + "\n127.0.0.2"}
        << QVector<Outcome>{Outcome::Came, Outcome::Ignored, Outcome::Ignored} << QStringList{a} << true;
}

void DeviceTrackerTest::outcomes()
{
    QFETCH(QStringList, events);
    QFETCH(QVector<Outcome>, outcomes);
    QFETCH(QStringList, listed);
    QFETCH(bool, lastOn);

    DeviceStatusMap map;
    DeviceTracker tracker(map);
    QVector<Outcome> seen;
    for (const QString &event : events) {
        const DeviceTracker::Applied applied = tracker.apply(event);
        // Even an ignored text reports the ID on its first line, for example a for the line that
        // holds only an address.
        QCOMPARE(applied.id, event.section('\n', 0, 0));
        seen << applied.outcome;
    }
    QCOMPARE(seen, outcomes);
    QCOMPARE(map.keys(), listed);
    // Only the relay of the last listed key is checked; for "went once, then ignored" that is b.
    QCOMPARE(map.find(listed.last())->switch_on, lastOn);
}

QTEST_APPLESS_MAIN(DeviceTrackerTest)
#include "tst_devicetracker.moc"
