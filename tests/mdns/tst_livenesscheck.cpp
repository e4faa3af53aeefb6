#include "livenesscheck.h"

#include <QtTest>

#include <random>

namespace {

constexpr qint64 tickMs = 100;

// Runs a check from 0 to `endMs` in ticks of `stepMs`, as the engine does,
// with signs of life at `heardAt`, each just after that tick's step. Logs
// "P<ms>" per probe, "G<ms>" when it gives up and "R<ms>" when a sign of
// life brings it back.
QStringList run(const QList<int> &heardAt, qint64 endMs, qint64 stepMs)
{
    LivenessCheck check(0);
    QStringList log;
    for (qint64 now = stepMs; now <= endMs; now += stepMs) {
        switch (check.next(now)) {
        case LivenessCheck::Step::Wait:
            break;
        case LivenessCheck::Step::Probe:
            log << QStringLiteral("P%1").arg(now);
            break;
        case LivenessCheck::Step::GiveUp:
            log << QStringLiteral("G%1").arg(now);
            break;
        }
        if (heardAt.contains(int(now)) && check.heard(now))
            log << QStringLiteral("R%1").arg(now);
    }
    return log;
}

QStringList probesFrom(qint64 firstMs, qint64 lastMs, qint64 stepMs)
{
    QStringList log;
    for (qint64 at = firstMs; at <= lastMs; at += stepMs)
        log << QStringLiteral("P%1").arg(at);
    return log;
}

// How long a device that answers each probe with probability `answered`
// takes to be given up after it dies at `deathMs` (never dying: -1);
// -1 when it is not given up within `endMs`.
qint64 giveUpDelay(std::mt19937 &random, double answered, qint64 deathMs, qint64 endMs)
{
    std::bernoulli_distribution answers(answered);
    LivenessCheck check(0);
    for (qint64 now = tickMs; now <= endMs; now += tickMs) {
        switch (check.next(now)) {
        case LivenessCheck::Step::Wait:
            break;
        case LivenessCheck::Step::Probe:
            if ((deathMs < 0 || now < deathMs) && answers(random))
                check.heard(now);
            break;
        case LivenessCheck::Step::GiveUp:
            return now - (deathMs < 0 ? 0 : deathMs);
        }
    }
    return -1;
}

} // namespace

class LivenessCheckTest : public QObject
{
    Q_OBJECT

private slots:
    void schedule_data();
    void schedule();
    void lossyLinkKeepsLiveDevicesAndDropsDeadOnes();
};

void LivenessCheckTest::schedule_data()
{
    QTest::addColumn<QList<int>>("heardAt");
    QTest::addColumn<qint64>("endMs");
    QTest::addColumn<qint64>("stepMs");
    QTest::addColumn<QStringList>("log");

    const QStringList silent = probesFrom(2000, 7500, 500) + QStringList{"G8000"};
    QTest::newRow("heard lately: left alone")
            << QList<int>{1500, 3000} << qint64(4900) << tickMs << QStringList();
    QTest::newRow("silent: probed every 0.5 s, given up at 8 s")
            << QList<int>{} << qint64(8400) << tickMs << silent;
    QTest::newRow("answer puts off the next probe by 2 s")
            << QList<int>{2000} << qint64(4500) << tickMs << QStringList{"P2000", "P4000", "P4500"};
    QTest::newRow("late answer: 8 s from it")
            << QList<int>{5000} << qint64(13000) << tickMs
            << probesFrom(2000, 5000, 500) + probesFrom(7000, 12500, 500) + QStringList{"G13000"};
    QTest::newRow("gone: probed every second until it answers")
            << QList<int>{11500} << qint64(13400) << tickMs
            << silent + probesFrom(8500, 11500, 1000) + QStringList{"R11500"};
    QTest::newRow("stalled ticks: not gone before 10 probes")
            << QList<int>{} << qint64(33000) << qint64(3000)
            << probesFrom(3000, 30000, 3000) + QStringList{"G33000"};
}

void LivenessCheckTest::schedule()
{
    QFETCH(QList<int>, heardAt);
    QFETCH(qint64, endMs);
    QFETCH(qint64, stepMs);
    QFETCH(QStringList, log);
    QCOMPARE(run(heardAt, endMs, stepMs), log);
}

// 20 % loss each way: a probe is answered with p = 0.64. Over 10 minutes
// no live device may be given up; a dead one must go within 8.5 s, which
// leaves time for the rest of the way to the table within 10 s.
void LivenessCheckTest::lossyLinkKeepsLiveDevicesAndDropsDeadOnes()
{
    constexpr double answered = 0.64;
    constexpr qint64 tenMinutesMs = 10 * 60 * 1000;
    std::mt19937 random(9);
    for (int device = 0; device < 100; ++device)
        QCOMPARE(giveUpDelay(random, answered, -1, tenMinutesMs), qint64(-1));

    std::uniform_int_distribution<qint64> deathAt(10000, 60000);
    for (int device = 0; device < 200; ++device) {
        const qint64 death = deathAt(random) / tickMs * tickMs;
        const qint64 delay = giveUpDelay(random, answered, death, death + 20000);
        QVERIFY2(delay > 0 && delay <= 8500, qPrintable(QString::number(delay)));
    }
}

QTEST_GUILESS_MAIN(LivenessCheckTest)
#include "tst_livenesscheck.moc"
