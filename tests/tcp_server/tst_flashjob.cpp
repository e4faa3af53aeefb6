// A flash job against tesk-sim and a device stand-in, in the isolated
// world: each device ends with its own outcome, the others are neither
// stopped nor slowed, and no more than eight are under way at once.
#include "deviceidentity.h"
#include "devicestatusmap.h"
#include "firmwareimage.h"
#include "flashjob.h"
#include "httptestserver.h"
#include "rangeclient.h"
#include "simprocess.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

namespace {

constexpr int imageSize = 100000;
const QString pcAddress = QStringLiteral("127.0.0.1");

bool canListen(int port)
{
    QTcpServer probe;
    return probe.listen(QHostAddress(pcAddress), quint16(port));
}

struct Row
{
    FlashJob::Stage stage = FlashJob::Stage::Waiting;
    int code = 0;
};

} // namespace

class FlashJobTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void batchOfTen();
    void afterTheDownload_data();
    void afterTheDownload();

private:
    QTemporaryDir workDir;
    QString sha256;
};

void FlashJobTest::initTestCase()
{
    QVERIFY(workDir.isValid());
    QVERIFY(QDir::setCurrent(workDir.path()));
    QByteArray image(imageSize, '\0');
    for (int i = 0; i < imageSize; ++i)
        image[i] = char(i * 17 % 253);
    image[2] = 3;
    QFile file(workDir.filePath("firmware.bin"));
    QVERIFY(file.open(QIODevice::WriteOnly));
    QCOMPARE(file.write(image), qint64(imageSize));
    file.close();
    QCOMPARE(FirmwareImage::get_file_to_work(file.fileName(), &sha256), FirmwareImage::Result::Written);
}

// Ten simulated devices, four of them faulty. The simulator checks the
// length and the SHA-256 of what it fetched, so a success is a whole,
// matching image.
void FlashJobTest::batchOfTen()
{
    const QMap<int, QPair<QString, int>> faults = {
        {1, {"refuse", FlashJob::noAnswer}},
        {3, {"reset", 0}},
        {5, {"result409", 409}},
        {7, {"silent", FlashJob::noAnswer}},
    };
    QStringList options;
    for (auto it = faults.cbegin(); it != faults.cend(); ++it)
        options << "--fault" << QString("%1:%2").arg(it.key()).arg(it.value().first);
    SimProcess sim;
    QVERIFY(sim.start(qEnvironmentVariable("TESK_BUILD_DIR") + "/tools/tesk-sim", 10, options));
    DeviceStatusMap devices;
    QStringList ids;
    for (int i = 0; i < 10; ++i) {
        const DeviceIdentity device = DeviceIdentity::forIndex(i, QHostAddress("127.0.0.2"), 8081);
        DeviceStatus status;
        status.ip = device.address.toString();
        status.port = QString::number(device.port);
        devices.store(device.id, status);
        ids << device.id;
    }

    FlashJob job(devices, ids, pcAddress, sha256);
    QMap<QString, Row> rows;
    int underWay = 0;
    int mostUnderWay = 0;
    connect(&job, &FlashJob::deviceChanged, this, [&](const QString &id, FlashJob::Stage stage, int, int code) {
        const bool was = rows[id].stage == FlashJob::Stage::Unlocking || rows[id].stage == FlashJob::Stage::Downloading;
        const bool is = stage == FlashJob::Stage::Unlocking || stage == FlashJob::Stage::Downloading;
        underWay += int(is) - int(was);
        mostUnderWay = qMax(mostUnderWay, underWay);
        rows[id] = {stage, code};
    });
    // "took it", "said no" or nothing, for each device's answer to command 9.
    QMap<QString, QString> answers;
    connect(&job, &FlashJob::unlockAnswered, this,
            [&](const QString &id, bool accepted) { answers[id] += accepted ? "took it" : "said no"; });
    QSignalSpy finished(&job, &FlashJob::finished);
    QString why;
    QVERIFY2(job.start(&why), qPrintable(why));
    QVERIFY(finished.wait(90000));

    QCOMPARE(mostUnderWay, 8);
    QCOMPARE(underWay, 0);
    QStringList seen, expected;
    for (int i = 0; i < 10; ++i) {
        const int code = faults.value(i, {QString(), 0}).second;
        const FlashJob::Stage stage = code == 0 ? FlashJob::Stage::Succeeded : FlashJob::Stage::Failed;
        // Neither a refused connection nor silence is an answer that takes it.
        const QString answer = code == FlashJob::noAnswer ? "said no" : "took it";
        seen << QString("%1 %2 %3").arg(int(rows[ids[i]].stage)).arg(rows[ids[i]].code).arg(answers.value(ids[i]));
        expected << QString("%1 %2 %3").arg(int(stage)).arg(code).arg(answer);
    }
    QCOMPARE(seen, expected);
    // The server has given its port back.
    QTRY_VERIFY(canListen(job.port()));
}

void FlashJobTest::afterTheDownload_data()
{
    QTest::addColumn<qint64>("last");       // last byte fetched
    QTest::addColumn<QByteArray>("result"); // empty: none posted
    QTest::addColumn<int>("stage");
    QTest::addColumn<int>("code");
    QTest::newRow("reports") << qint64(imageSize - 1) << QByteArray("{\"error\": 0}") << int(FlashJob::Stage::Succeeded) << 0;
    QTest::newRow("whole image, no result") << qint64(imageSize - 1) << QByteArray() << int(FlashJob::Stage::Failed) << FlashJob::noResult;
    QTest::newRow("gone half-way") << qint64(imageSize / 2) << QByteArray() << int(FlashJob::Stage::Failed) << FlashJob::connectionLost;
}

// One device stand-in that accepts command 9, then fetches from its own
// address as the test says.
void FlashJobTest::afterTheDownload()
{
    QFETCH(qint64, last);
    QFETCH(QByteArray, result);
    QFETCH(int, stage);
    QFETCH(int, code);
    HttpTestServer device;
    DeviceStatusMap devices;
    DeviceStatus status;
    status.ip = pcAddress;
    status.port = QString::number(device.port());
    devices.store("a1b2c3d4e5", status);
    FlashJob::Options options;
    options.resultWait = std::chrono::milliseconds(800);
    FlashJob job(devices, {"a1b2c3d4e5"}, pcAddress, sha256, options);
    Row row;
    connect(&job, &FlashJob::deviceChanged, this,
            [&](const QString &, FlashJob::Stage stage, int, int code) { row = {stage, code}; });
    QSignalSpy finished(&job, &FlashJob::finished);
    QString why;
    QVERIFY2(job.start(&why), qPrintable(why));
    QTRY_COMPARE(device.requests.size(), 2);
    QTRY_COMPARE(row.stage, FlashJob::Stage::Downloading);

    RangeClient fetcher;
    RangeClient::Response response;
    QVERIFY(fetcher.connectTo(pcAddress, job.port(), status.ip));
    QVERIFY(fetcher.fetch("/i/morva.bin", 0, last, response));
    if (!result.isEmpty())
        QVERIFY(fetcher.send("POST /i/morva.bin HTTP/1.1\r\n\r\n" + result));
    QVERIFY(finished.wait(10000));
    QCOMPARE(int(row.stage), stage);
    QCOMPARE(row.code, code);
}

QTEST_GUILESS_MAIN(FlashJobTest)
#include "tst_flashjob.moc"
