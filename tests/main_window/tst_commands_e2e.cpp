// The whole path of a command in the isolated world: the tool finds a
// simulated fleet, "Select all" and "ON" switch every relay, the result
// dialog reports each device, and discovery brings the new state back.
#include "avahiengine.h"
#include "mainwindow.h"
#include "modalwatcher.h"

#include <QDialog>
#include <QElapsedTimer>
#include <QGridLayout>
#include <QLabel>
#include <QProcess>
#include <QPushButton>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QtTest>

namespace {

constexpr int deviceCount = 3;

bool relayShownOn(const QTableWidget *table, int row)
{
    // A relay counts as on only when column 2's background brush is exactly magenta (255, 0, 255);
    // any other colour, including no background at all, counts as off.
    return table->item(row, 2)->data(Qt::BackgroundRole).value<QBrush>().color() == QColor(255, 0, 255);
}

} // namespace

class CommandsEndToEndTest : public QObject
{
    Q_OBJECT

private slots:
    void selectAllThenOn();
};

void CommandsEndToEndTest::selectAllThenOn()
{
    QTemporaryDir dir;
    // Anything written relative to the working directory goes into a directory that is removed
    // when the test ends.
    QVERIFY(QDir::setCurrent(dir.path()));
    QProcess sim;
    // Only stderr is forwarded to the test's own output; stdout stays readable for the ready line.
    sim.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    sim.start(qEnvironmentVariable("TESK_BUILD_DIR") + "/tools/tesk-sim",
              {"--count", QString::number(deviceCount), "--drift", "0"});
    QVERIFY(sim.waitForStarted());
    QVERIFY(sim.waitForReadyRead(30000));
    QCOMPARE(sim.readLine(), QByteArray("tesk-sim: 3 devices ready\n"));

    MainWindow window(std::make_unique<AvahiEngine>());
    auto *table = window.findChild<QTableWidget *>("tableWidget");
    QTRY_COMPARE_WITH_TIMEOUT(table->rowCount(), deviceCount, 15000);
    int relaysOff = 0;
    for (int row = 0; row < deviceCount; ++row)
        relaysOff += relayShownOn(table, row) ? 0 : 1;
    // At least one relay must start off, or "ON" would change nothing and allOn() could pass at
    // once.
    QVERIFY2(relaysOff > 0, "the fleet should start with a relay off");

    QStringList shown;
    QElapsedTimer sinceDialog;
    ModalWatcher watcher([&](QWidget *dialog) {
        sinceDialog.start();
        const auto labels = dialog->findChildren<QLabel *>();
        for (int i = 0; i + 2 < labels.size(); i += 3)
            shown << labels[i]->text() + '|' + labels[i + 1]->text();
        static_cast<QDialog *>(dialog)->accept();
    });
    window.findChild<QPushButton *>("pB_all")->click();
    window.findChild<QPushButton *>("pB_ON")->click();
    // The wait ends only once the watcher has seen the result dialog.
    QTRY_VERIFY_WITH_TIMEOUT(sinceDialog.isValid(), 15000);

    // "Select all" selects in table order.
    QStringList expected;
    for (int row = 0; row < deviceCount; ++row)
        expected << table->item(row, 0)->text() + "|succeed";
    QCOMPARE(shown, expected);
    QVERIFY(watcher.boxes.isEmpty());

    const auto allOn = [&] {
        for (int row = 0; row < deviceCount; ++row) {
            if (!relayShownOn(table, row))
                return false;
        }
        return true;
    };
    QTRY_VERIFY_WITH_TIMEOUT(allOn(), 2000);
    QVERIFY2(sinceDialog.elapsed() <= 2000, qPrintable(QString::number(sinceDialog.elapsed())));

    sim.terminate();
    QVERIFY(sim.waitForFinished(10000));
}

QTEST_MAIN(CommandsEndToEndTest)
#include "tst_commands_e2e.moc"
