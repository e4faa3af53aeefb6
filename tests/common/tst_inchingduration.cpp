/*
 * Checks the two conversions of an inching width. `split` turns a width as a device reports it, a
 * JSON value, into minutes, seconds and a half-second flag. `fromMilliseconds` reads a typed width
 * as text and returns 0 for anything it refuses. The rows cover the ends of the range and
 * malformed input of both kinds.
 */
#include "inchingduration.h"

#include <QtTest>

class InchingDurationTest : public QObject
{
    Q_OBJECT

private slots:
    void splitStoredWidth_data();
    void splitStoredWidth();
    void typedMilliseconds_data();
    void typedMilliseconds();
};

void InchingDurationTest::splitStoredWidth_data()
{
    QTest::addColumn<QByteArray>("width"); // as the device reports it, JSON
    QTest::addColumn<qint64>("minutes");
    QTest::addColumn<qint64>("seconds");
    QTest::addColumn<bool>("halfSecond");

    // Worked examples: 2500 ms is 0 min and 2 s plus a half; 61000 is 1 min and 1 s; 1234 gives 1
    // s, with the 234 ms dropped rather than counted as a half.
    QTest::newRow("2500") << QByteArray("2500") << qint64(0) << qint64(2) << true;
    QTest::newRow("61000") << QByteArray("61000") << qint64(1) << qint64(1) << false;
    QTest::newRow("1234 drops the 234") << QByteArray("1234") << qint64(0) << qint64(1) << false;
    QTest::newRow("largest valid") << QByteArray("3599500") << qint64(59) << qint64(59) << true;
    QTest::newRow("0") << QByteArray("0") << qint64(0) << qint64(0) << false;
    // `split` sets no upper bound: 6000500 ms gives 100 min, 0 s and a half. The largest unsigned
    // 64-bit value still splits, into 307445734561825 min and 51 s.
    QTest::newRow("past an hour") << QByteArray("6000500") << qint64(100) << qint64(0) << true;
    QTest::newRow("largest 64-bit") << QByteArray("18446744073709551615") << qint64(307445734561825)
                                    << qint64(51) << false;
    // A negative, fractional, string or null width splits to all-zero fields with no half second.
    QTest::newRow("negative") << QByteArray("-500") << qint64(0) << qint64(0) << false;
    QTest::newRow("fraction") << QByteArray("2500.5") << qint64(0) << qint64(0) << false;
    QTest::newRow("text") << QByteArray("\"2500\"") << qint64(0) << qint64(0) << false;
    QTest::newRow("null") << QByteArray("null") << qint64(0) << qint64(0) << false;
}

void InchingDurationTest::splitStoredWidth()
{
    QFETCH(QByteArray, width);
    QFETCH(qint64, minutes);
    QFETCH(qint64, seconds);
    QFETCH(bool, halfSecond);

    const InchingDuration::Fields fields = InchingDuration::split(nlohmann::ordered_json::parse(width.toStdString()));
    QCOMPARE(fields.minutes, minutes);
    QCOMPARE(fields.seconds, seconds);
    QCOMPARE(fields.halfSecond, halfSecond);
}

void InchingDurationTest::typedMilliseconds_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("width"); // 0: refused

    // Accepted widths run from 500 to 3599500 in steps of 500. Leading zeros are allowed, so
    // "0062500" reads as 62500.
    QTest::newRow("smallest") << "500" << 500;
    QTest::newRow("largest") << "3599500" << 3599500;
    QTest::newRow("leading zeros") << "0062500" << 62500;
    QTest::newRow("below the smallest") << "0" << 0;
    QTest::newRow("an hour") << "3600000" << 0;
    QTest::newRow("not a half-second step") << "1234" << 0;
    // Anything but plain ASCII digits is refused: a sign, a decimal point, a leading space,
    // full-width digits, an empty string, or a number too long to hold.
    QTest::newRow("too long to hold") << "99999999999999999999999" << 0;
    QTest::newRow("sign") << "+1000" << 0;
    QTest::newRow("fraction") << "1000.0" << 0;
    QTest::newRow("blank") << " 1000" << 0;
    QTest::newRow("empty") << "" << 0;
    QTest::newRow("full-width digits") << QString::fromUtf8("１０００") << 0;
}

void InchingDurationTest::typedMilliseconds()
{
    QFETCH(QString, text);
    QFETCH(int, width);
    QCOMPARE(InchingDuration::fromMilliseconds(text), width);
}

QTEST_APPLESS_MAIN(InchingDurationTest)
#include "tst_inchingduration.moc"
