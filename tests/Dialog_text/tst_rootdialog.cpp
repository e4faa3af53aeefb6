/*
 * Drives RootDialog end to end: image import checks, device choice, choice of the PC's address,
 * the state messages fed to updata_ota, and whole flashes against a fake device built on
 * HttpTestServer, with a RangeClient fetching the image as the device would. A ModalWatcher
 * records every box the dialog shows and, through answers(), fills file and text prompts from
 * pathToPick, textToType and typeText. init() rebuilds the device map before each test, and
 * readyDialog brings a dialog to the point where OK starts a flash. All tests run in a temporary
 * working directory, because the dialog writes its working copy morva.bin to the current
 * directory.
 */
#include "devicestatusmap.h"
#include "httptestserver.h"
#include "modalwatcher.h"
#include "rangeclient.h"
#include "rootdialog.h"
#include "severthreadforqt.h"
#include "ui_rootdialog.h"

#include <QCryptographicHash>
#include <QFileDialog>
#include <QGridLayout>
#include <QInputDialog>
#include <QComboBox>
#include <QLineEdit>
#include <QProgressBar>
#include <QTextBrowser>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QtTest>

#include <nlohmann/json.hpp>

#include <memory>

#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>

namespace {

// Two device ids. The second is stored at another address, so which one is chosen shows in sub_id.
const QString firstId = QStringLiteral("a1b2c3d4e5");
const QString secondId = QStringLiteral("f6e7d8c9b0");
const QString deviceIp = QStringLiteral("127.0.0.1");  // where the stand-in device listens
const QString pcIp = QStringLiteral("127.0.0.1");
const QString success = QStringLiteral("Data sent successfully");
// Expected title of the connection-trouble box that an ERR state message raises.
const QString trouble = QStringLiteral("!!!!!!!!!!");
const QString unlockFailed = QStringLiteral("Send unlock failed");
// The tests run as a user's tool does: 776 needs a privilege, so a free
// 1080 is the server's port.
constexpr int userPort = 1080;

// Kinds of file other than an image of a size.
constexpr int missing = -1;
// imageChecks makes a named pipe for this kind, and a symlink to /dev/zero for deviceNode, in
// place of writing bytes.
constexpr int fifo = -2;
constexpr int deviceNode = -3;

// Returns size filler bytes whose byte at index 2 is mode, the byte the dialog's image check
// reads. Mode 3 passes, as in imageBytes(4096, 3), and imageBytes(4096, 2) is refused. Images of
// two bytes or fewer have no such byte at all.
QByteArray imageBytes(int size, char mode = 3)
{
    QByteArray bytes(size, 'x');
    if (size > 2)
        bytes[2] = mode;
    return bytes;
}

// Returns the path on success and an empty string if opening fails or fewer bytes are written, so
// callers can verify on non-empty.
QString writeImage(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size())
        return QString();
    return path;
}

// The port becomes text because DeviceStatus holds it as a string; 8081 is stored as "8081".
DeviceStatus at(const QString &ip, int port)
{
    DeviceStatus status;
    status.ip = ip;
    status.port = QString::number(port);
    return status;
}

// The server's port can be taken again: its server has ended.
bool portFree()
{
    // Binding succeeds only when nothing else still listens on the server's port. The probe's own
    // socket closes when it goes out of scope.
    QTcpServer probe;
    return probe.listen(QHostAddress(pcIp), userPort);
}

// Reads the working copy from the current directory, which is the temporary directory; it is empty
// when the file is absent.
QByteArray workingCopy()
{
    QFile file(QStringLiteral("morva.bin"));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The device's command port, answering every POST with `reply`; without
// one it resets the connection unanswered.
std::unique_ptr<HttpTestServer> fakeDevice(const QByteArray &reply)
{
    auto device = std::make_unique<HttpTestServer>();
    device->answer = [reply](const ReceivedRequest &) {
        HttpTestServer::Answer answer;
        answer.body = reply;
        if (reply.isEmpty())
            answer.behaviour = HttpTestServer::Behaviour::Reset;
        return answer;
    };
    return device;
}

nlohmann::json bodyOf(const HttpTestServer &device, int index)
{
    // Parses the body of request index without throwing. An index past the end gives an empty
    // body, and bad JSON gives a discarded value; both then fail the caller's comparisons.
    return nlohmann::json::parse(device.requests.value(index).body.toStdString(), nullptr, false);
}

// The PC's addresses as the test sets them; nothing is looked up.
class InjectedDialog : public RootDialog
{
public:
    using RootDialog::RootDialog;
    QStringList hostAddresses{pcIp};
    // Empty by default: with no looked-up address either, addressFallbacks shows that the dialog
    // then prompts for one.
    QString hostIp;

protected:
    // These overrides replace the dialog's own address lookups, so address choice depends only on
    // the two fields above.
    QStringList host_addresses() const override { return hostAddresses; }
    QString get_host_ip() const override { return hostIp; }
};

} // namespace

class RootDialogTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();

    void layoutAsDesigned_data();
    void layoutAsDesigned();
    void focusFollowsCreationOrder();
    void noDeviceKnown();
    void deviceChoice();
    void imageChecks_data();
    void imageChecks();
    void rejectedChoiceKeepsAcceptedImage();
    void workingCopyWriteFails();
    void allPortsTakenTellsWhy();
    void addressChoice_data();
    void addressChoice();
    void addressFallbacks_data();
    void addressFallbacks();
    void localAddressTowardsLoopback();
    void addressOrder_data();
    void addressOrder();
    void stateMessages_data();
    void stateMessages();
    void unlockRefused_data();
    void unlockRefused();
    void fullFlashWithTrouble();
    void repeatedFlashes();
    void closingStopsServer();
    void deviceNeverFetches();

private:
    std::function<void(QWidget *)> answers();
    static bool serving(const RootDialog &dialog);
    std::unique_ptr<InjectedDialog> readyDialog(ModalWatcher &watcher, int devicePort = 8081);
    void pick(InjectedDialog &dialog, const QString &name, const QByteArray &bytes);

    // Becomes the current directory for the whole run and is removed with it at the end.
    QTemporaryDir workDir;
    // Rebuilt in init(), so one test's store() calls never reach the next test.
    std::unique_ptr<DeviceStatusMap> devices;
    // The path that the file-dialog answer selects; pick() and imageChecks set it.
    QString pathToPick;
    QString textToType;
    // Whether the text prompt is accepted (true) or cancelled (false).
    bool typeText = false;
};

void RootDialogTest::initTestCase()
{
    QVERIFY(workDir.isValid());
    // From here on, relative paths such as morva.bin land inside the temporary directory.
    QVERIFY(QDir::setCurrent(workDir.path()));
}

void RootDialogTest::init()
{
    // The first device is at the loopback address, the second elsewhere, so indices 0 and 1 of the
    // device box lead to different ids.
    devices = std::make_unique<DeviceStatusMap>();
    devices->store(firstId, at(deviceIp, 8081));
    devices->store(secondId, at(QStringLiteral("127.0.0.3"), 8082));
    // Only typeText is reset; textToType and pathToPick keep whatever the last test set.
    typeText = false;
}

// The device has accepted the flash: the download server runs.
bool RootDialogTest::serving(const RootDialog &dialog)
{
    // value(0) gives an empty id when nothing is selected, instead of indexing out of range. A
    // null job also counts as not serving.
    return dialog.job && dialog.job->stage(dialog.sub_id.value(0)) == FlashJob::Stage::Downloading;
}

// Answers the file and text dialogs as the test has set them.
std::function<void(QWidget *)> RootDialogTest::answers()
{
    // Runs for each modal the watcher sees; modals other than file and text dialogs are left for
    // the watcher alone.
    return [this](QWidget *modal) {
        if (auto *files = qobject_cast<QFileDialog *>(modal)) {
            files->selectFile(pathToPick);
            static_cast<QDialog *>(files)->accept();
        } else if (auto *input = qobject_cast<QInputDialog *>(modal)) {
            input->setTextValue(textToType);
            // The text is typed either way; only typeText decides whether the prompt hands it back
            // or is cancelled.
            typeText ? input->accept() : input->reject();
        }
    };
}

void RootDialogTest::pick(InjectedDialog &dialog, const QString &name, const QByteArray &bytes)
{
    // Writes the image into the temporary directory and queues its path for the file dialog that
    // the import button opens.
    pathToPick = writeImage(workDir.filePath(name), bytes);
    // The import runs within this click, with the watcher answering the file dialog, so results
    // can be checked right after.
    dialog.ui->pB_import_firmware->click();
}

// A 10000-byte image accepted and the first device chosen.
std::unique_ptr<InjectedDialog> RootDialogTest::readyDialog(ModalWatcher &watcher, int devicePort)
{
    // Re-stores the first device under the given port, so the dialog's flash requests reach the
    // fake device.
    devices->store(firstId, at(deviceIp, devicePort));
    auto dialog = std::make_unique<InjectedDialog>(devices.get());
    pick(*dialog, QStringLiteral("image.bin"), imageBytes(10000));
    // Moving to index 1 and back makes the box report a change to index 0, and that change is what
    // selects a device. Setting index 0 directly would report nothing, since 0 is already current.
    dialog->ui->cBox_Dev->setCurrentIndex(1);
    dialog->ui->cBox_Dev->setCurrentIndex(0);
    // Drops the boxes shown so far, including the tips for the chosen device, so tests count only
    // what the flash shows.
    watcher.boxes.clear();
    return dialog;
}

void RootDialogTest::layoutAsDesigned_data()
{
    // Each row names a child of the dialog and its expected cell in gridLayout. Row span is always
    // 1, and an empty text skips the text check.
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("row");
    QTest::addColumn<int>("column");
    QTest::addColumn<int>("columnSpan");
    QTest::addColumn<QString>("text");
    QTest::newRow("title") << QString("label_5") << 0 << 0 << 3 << QString("TESK Flash Firmware TOOL");
    QTest::newRow("firmware label") << QString("label") << 1 << 0 << 1 << QString("Firmware");
    QTest::newRow("path") << QString("lineEdit_firmware") << 1 << 1 << 1 << QString("");
    QTest::newRow("import") << QString("pB_import_firmware") << 1 << 2 << 1 << QString("Import firmware");
    QTest::newRow("device label") << QString("label_2") << 2 << 0 << 1 << QString("Device");
    QTest::newRow("devices") << QString("cBox_Dev") << 2 << 1 << 1 << QString("");
    QTest::newRow("refresh") << QString("pB_get_device") << 2 << 2 << 1 << QString("Flash device list");
    QTest::newRow("warning label") << QString("label_3") << 4 << 0 << 1 << QString(" Warning ");
    QTest::newRow("warning") << QString("textBrowser") << 4 << 1 << 2 << QString("");
    QTest::newRow("buttons") << QString("horizontalLayout") << 5 << 1 << 2 << QString("");
    QTest::newRow("progress label") << QString("label_4") << 6 << 0 << 1 << QString("Progress");
    QTest::newRow("progress") << QString("root_progressBar") << 6 << 1 << 2 << QString("");
}

void RootDialogTest::layoutAsDesigned()
{
    QFETCH(QString, name);
    QFETCH(int, row);
    QFETCH(int, column);
    QFETCH(int, columnSpan);
    QFETCH(QString, text);
    ModalWatcher watcher;
    RootDialog dialog(devices.get());
    QCOMPARE(dialog.size(), QSize(445, 302));
    QCOMPARE(dialog.windowModality(), Qt::ApplicationModal);
    QCOMPARE(dialog.windowTitle(), QString("TESK Flash Firmware TOOL"));
    auto *grid = dialog.findChild<QGridLayout *>("gridLayout");
    QVERIFY(grid);
    // The grid is installed on a container widget placed inside the dialog, not on the dialog
    // itself.
    QCOMPARE(grid->parentWidget()->geometry(), QRect(10, 1, 431, 291));
    QCOMPARE(grid->contentsMargins(), QMargins());
    QCOMPARE(grid->verticalSpacing(), 6);

    QObject *object = dialog.findChild<QObject *>(name);
    QVERIFY(object);
    auto *widget = qobject_cast<QWidget *>(object);
    // horizontalLayout is a layout, not a widget, so its index comes from the QLayout overload of
    // indexOf.
    const int index = widget ? grid->indexOf(widget) : grid->indexOf(qobject_cast<QLayout *>(object));
    int r, c, rs, cs;
    grid->getItemPosition(index, &r, &c, &rs, &cs);
    // All four values are compared at once, so a failure shows the whole position.
    QCOMPARE(QList<int>({r, c, rs, cs}), QList<int>({row, column, 1, columnSpan}));
    if (!text.isEmpty())
        QCOMPARE(object->property("text").toString(), text);
}

void RootDialogTest::focusFollowsCreationOrder()
{
    ModalWatcher watcher;
    RootDialog dialog(devices.get());
    // Expected tab order.
    const QStringList order = {"lineEdit_firmware", "pB_OK", "pB_Cencel", "root_progressBar", "pB_import_firmware",
                               "textBrowser", "pB_get_device", "cBox_Dev"};
    QStringList seen;
    QWidget *widget = dialog.findChild<QWidget *>(order.first());
    // Walks the focus chain from the line edit and records each listed widget the first time it
    // appears; unlisted widgets are passed over. The 200-step cap ends the walk if the chain loops
    // without reaching all eight.
    for (int step = 0; step < 200 && seen.size() < order.size(); ++step, widget = widget->nextInFocusChain()) {
        if (order.contains(widget->objectName()) && !seen.contains(widget->objectName()))
            seen << widget->objectName();
    }
    QCOMPARE(seen, order);
    auto *bar = dialog.findChild<QProgressBar *>("root_progressBar");
    QCOMPARE(QList<int>({bar->minimum(), bar->maximum(), bar->value()}), QList<int>({0, 100, 0}));
    QVERIFY(dialog.findChild<QTextBrowser *>("textBrowser")->toPlainText().endsWith("during installation. "));
}

void RootDialogTest::noDeviceKnown()
{
    ModalWatcher watcher;
    DeviceStatusMap none;
    // With an empty map, the constructor itself shows a critical box with no title and leaves the
    // device box empty.
    RootDialog dialog(&none);
    QCOMPARE(watcher.boxes.size(), 1);
    QCOMPARE(watcher.boxes[0].title, QString());
    QCOMPARE(watcher.boxes[0].text, QString("Unable to find device, please exit retry"));
    QCOMPARE(watcher.boxes[0].icon, QMessageBox::Critical);
    QCOMPARE(dialog.findChild<QComboBox *>("cBox_Dev")->count(), 0);
}

void RootDialogTest::deviceChoice()
{
    ModalWatcher watcher(answers());
    InjectedDialog dialog(devices.get());
    // An accepted image is not enough: the first device shows in the box but is not yet selected,
    // so OK refuses.
    pick(dialog, "image.bin", imageBytes(100));
    QCOMPARE(dialog.ui->cBox_Dev->currentText(), firstId);
    dialog.ui->pB_OK->click();
    QCOMPARE(watcher.boxes.last().text, QString("No device selected yet！"));

    // Choosing by index shows a tips box and replaces sub_id with that single id.
    dialog.ui->cBox_Dev->setCurrentIndex(1);
    QCOMPARE(watcher.boxes.last().title, QString("tips"));
    QCOMPARE(watcher.boxes.last().text, "The currently selected device id is" + secondId);
    QCOMPARE(dialog.sub_id, QStringList{secondId});

    // The refresh button selects the first device again and sets dev_flg.
    dialog.ui->pB_get_device->click();
    QCOMPARE(watcher.boxes.last().text, "The currently selected device id is" + firstId);
    QCOMPARE(dialog.sub_id, QStringList{firstId});
    QVERIFY(dialog.dev_flg);
}

void RootDialogTest::imageChecks_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("size");    // or one of the special kinds below
    QTest::addColumn<char>("mode");
    QTest::addColumn<QString>("refusal"); // empty: accepted
    const QString notBin = "The firmware selected is not a bin file";
    const QString bad = "Firmware file cannot be greater than 508k; The firmware must be Dout";
    // 507999 bytes is accepted and 508000 is the first size refused.
    QTest::newRow("largest") << QString("image.bin") << 507999 << char(3) << QString("");
    QTest::newRow("too large") << QString("image.bin") << 508000 << char(3) << bad;
    QTest::newRow("not DOUT") << QString("image.bin") << 4096 << char(2) << bad;
    // Two bytes leave no byte at index 2, so the image is refused although mode is 3.
    QTest::newRow("two bytes") << QString("image.bin") << 2 << char(3) << bad;
    QTest::newRow("no such file") << QString("missing.bin") << missing << char(3) << bad;
    QTest::newRow("upper-case name") << QString("image.BIN") << 4096 << char(3) << notBin;
    QTest::newRow("folder named .bin") << QString("fw.bin/image") << 4096 << char(3) << QString("");
    // Special files: a FIFO without a writer must not block, a device must
    // not be read without end.
    QTest::newRow("FIFO") << QString("pipe.bin") << fifo << char(3) << bad;
    QTest::newRow("device node") << QString("zero.bin") << deviceNode << char(3) << bad;
}

void RootDialogTest::imageChecks()
{
    QFETCH(QString, name);
    QFETCH(int, size);
    QFETCH(char, mode);
    QFETCH(QString, refusal);
    // fw.bin must exist as a folder for the nested row. morva.bin is removed so that a refusal can
    // be checked by its absence.
    QDir().mkpath("fw.bin");
    QFile::remove("morva.bin");
    const QString path = workDir.filePath(name);
    QFile::remove(path);
    if (size >= 0)
        QVERIFY(!writeImage(path, imageBytes(size, mode)).isEmpty());
    // A named pipe with no writer, where a blocking read would wait for one.
    if (size == fifo)
        QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
    // A symlink named zero.bin pointing at /dev/zero, which yields bytes without end.
    if (size == deviceNode)
        QVERIFY(QFile::link("/dev/zero", path));
    pathToPick = path;
    ModalWatcher watcher(answers());
    InjectedDialog dialog(devices.get());
    dialog.ui->pB_import_firmware->click();

    if (refusal.isEmpty()) {
        QVERIFY(watcher.boxes.isEmpty());
        QCOMPARE(dialog.ui->lineEdit_firmware->text(), path);
        // An accepted image is copied byte for byte to morva.bin, and its SHA-256 is kept as
        // lowercase hex.
        QCOMPARE(workingCopy(), imageBytes(size, mode));
        QCOMPARE(dialog.imgsha256, QString::fromLatin1(QCryptographicHash::hash(imageBytes(size, mode), QCryptographicHash::Sha256).toHex()));
        QVERIFY(dialog.file_flg);
    } else {
        QCOMPARE(watcher.boxes.size(), 1);
        QCOMPARE(watcher.boxes[0].title, QString("ERROR"));
        QCOMPARE(watcher.boxes[0].text, refusal);
        QVERIFY(!QFile::exists("morva.bin"));
        QVERIFY(!dialog.file_flg);
    }
}

void RootDialogTest::rejectedChoiceKeepsAcceptedImage()
{
    ModalWatcher watcher(answers());
    InjectedDialog dialog(devices.get());
    pick(dialog, "good.bin", imageBytes(5000));
    const QString digest = dialog.imgsha256;
    // A refused second pick clears the path field but keeps the first image's flag, digest and
    // working copy.
    pick(dialog, "bad.bin", imageBytes(5000, 2));
    QCOMPARE(dialog.ui->lineEdit_firmware->text(), QString());
    QVERIFY(dialog.file_flg);
    QCOMPARE(dialog.imgsha256, digest);
    QCOMPARE(workingCopy(), imageBytes(5000));
}

// A write cut short (a full disk) leaves the earlier working copy whole,
// says so, and leaves nothing to flash.
void RootDialogTest::workingCopyWriteFails()
{
    ModalWatcher watcher(answers());
    InjectedDialog dialog(devices.get());
    // Selecting a device first means that OK later fails on the missing firmware, not on the
    // device.
    dialog.ui->cBox_Dev->setCurrentIndex(1);
    pick(dialog, "good.bin", imageBytes(5000));
    QVERIFY(dialog.file_flg);
    watcher.boxes.clear();

    pathToPick = writeImage(workDir.filePath("large.bin"), imageBytes(20000));
    rlimit before = {};
    QCOMPARE(::getrlimit(RLIMIT_FSIZE, &before), 0);
    // Caps the process's file size at 10000 bytes, so writing the 20000-byte image to morva.bin
    // stops partway.
    const rlimit small = {10000, before.rlim_max};
    // With SIGXFSZ ignored, a write past the cap fails and returns instead of ending the process.
    const auto previous = std::signal(SIGXFSZ, SIG_IGN);
    QCOMPARE(::setrlimit(RLIMIT_FSIZE, &small), 0);
    dialog.ui->pB_import_firmware->click();
    ::setrlimit(RLIMIT_FSIZE, &before);
    std::signal(SIGXFSZ, previous);

    QCOMPARE(watcher.boxes.size(), 1);
    QCOMPARE(watcher.boxes[0].title, QString("ERROR"));
    QCOMPARE(watcher.boxes[0].text, QString("The firmware could not be saved to morva.bin"));
    QVERIFY(!dialog.file_flg);
    QVERIFY(dialog.imgsha256.isEmpty());
    // The earlier 5000-byte copy is still whole after the failed import.
    QCOMPARE(workingCopy(), imageBytes(5000));
    dialog.ui->pB_OK->click();
    QCOMPARE(watcher.boxes.last().text, QString("Missing firmware file！"));
    QVERIFY(!dialog.job);
}

void RootDialogTest::allPortsTakenTellsWhy()
{
    std::vector<std::unique_ptr<QTcpServer>> listeners;
    // Occupies each port the download server may use, so starting it cannot succeed.
    for (int busy : SeverThreadForQT::serverPorts) {
        listeners.push_back(std::make_unique<QTcpServer>());
        listeners.back()->listen(QHostAddress::LocalHost, quint16(busy));  // 776 needs a privilege
    }
    ModalWatcher watcher(answers());
    auto dialog = readyDialog(watcher);
    dialog->ui->pB_OK->click();
    QCOMPARE(watcher.boxes.size(), 1);
    QVERIFY(watcher.boxes[0].text.startsWith("The download server could not be started"));
    QVERIFY(watcher.boxes[0].text.contains("in use"));
    // After the failure, OK and Cancel are enabled again and no job exists.
    QVERIFY(dialog->ui->pB_OK->isEnabled() && dialog->ui->pB_Cencel->isEnabled());
    QVERIFY(!dialog->job);
}

void RootDialogTest::addressChoice_data()
{
    // Rows give the PC's addresses, the device's address, and the address choose_pc_address must
    // return, empty for none.
    QTest::addColumn<QStringList>("pc");
    QTest::addColumn<QString>("device");
    QTest::addColumn<QString>("chosen");
    QTest::newRow("prefix match") << QStringList{"10.0.0.2", "192.168.1.20"} << QString("192.168.1.77") << QString("192.168.1.20");
    QTest::newRow("no match: first") << QStringList{"10.0.0.2", "192.168.1.20"} << QString("172.16.0.5") << QString("10.0.0.2");
    QTest::newRow("shorter prefix") << QStringList{"10.0.0.2"} << QString("10.0.0.21") << QString("10.0.0.2");
    // Loopback PC addresses are passed over, except when the device itself is on loopback, as the
    // last loopback row shows.
    QTest::newRow("loopback dropped") << QStringList{"127.0.1.1", "10.0.0.2"} << QString("172.16.0.5") << QString("10.0.0.2");
    QTest::newRow("only loopback") << QStringList{"127.0.1.1"} << QString("192.168.1.77") << QString("");
    QTest::newRow("loopback device") << QStringList{"127.0.1.1", "10.0.0.2"} << QString("127.0.0.2") << QString("127.0.1.1");
    QTest::newRow("none") << QStringList{} << QString("192.168.1.77") << QString("");
}

void RootDialogTest::addressChoice()
{
    QFETCH(QStringList, pc);
    QFETCH(QString, device);
    QFETCH(QString, chosen);
    QCOMPARE(RootDialog::choose_pc_address(pc, device), chosen);
}

void RootDialogTest::addressFallbacks_data()
{
    // Rows set the looked-up addresses, the route-based address, whether the prompt is accepted,
    // the expected result and how many modals appear. A non-loopback looked-up address wins, then
    // the route, then a typed address.
    QTest::addColumn<QStringList>("pc");
    QTest::addColumn<QString>("hostIp");
    QTest::addColumn<bool>("type");
    QTest::addColumn<QString>("address");
    QTest::addColumn<int>("prompts");
    QTest::newRow("lookup") << QStringList{"10.0.0.2"} << QString("10.1.1.1") << false << QString("10.0.0.2") << 0;
    QTest::newRow("only loopback: route") << QStringList{"127.0.1.1"} << QString("10.1.1.1") << false << QString("10.1.1.1") << 0;
    QTest::newRow("no lookup: route") << QStringList{} << QString("10.1.1.1") << false << QString("10.1.1.1") << 0;
    QTest::newRow("asked") << QStringList{} << QString("") << true << QString("10.9.8.7") << 1;
    QTest::newRow("asked, cancelled") << QStringList{} << QString("") << false << QString("") << 1;
}

void RootDialogTest::addressFallbacks()
{
    QFETCH(QStringList, pc);
    QFETCH(QString, hostIp);
    QFETCH(bool, type);
    QFETCH(QString, address);
    QFETCH(int, prompts);
    // The device sits on a LAN that none of the row's PC addresses share.
    devices->store(firstId, at("192.168.1.77", 8081));
    textToType = "10.9.8.7";
    typeText = type;
    ModalWatcher watcher(answers());
    InjectedDialog dialog(devices.get());
    // sub_id is set directly, bypassing the device box and its tips box, so dialogsSeen counts
    // only the prompt.
    dialog.sub_id = QStringList{firstId};
    dialog.hostAddresses = pc;
    dialog.hostIp = hostIp;
    QCOMPARE(dialog.get_dev_ip_for_lan(firstId), address);
    QCOMPARE(watcher.dialogsSeen, prompts);
}

void RootDialogTest::localAddressTowardsLoopback()
{
    QCOMPARE(RootDialog::local_address_towards("127.0.0.9"), pcIp);
}

void RootDialogTest::addressOrder_data()
{
    QTest::addColumn<QString>("device");
    QTest::addColumn<QString>("chosen");
    // The container bridge comes first in the lookup and passes the
    // 10-character test for no device on the two LANs.
    QTest::newRow("LAN A, same /16, other /24") << QString("10.0.5.20") << QString("10.0.4.3");
    QTest::newRow("LAN B") << QString("192.168.1.77") << QString("192.168.1.20");
    QTest::newRow("a container") << QString("172.17.0.5") << QString("172.17.0.1");
    QTest::newRow("no route: the text rule") << QString("10.99.0.1") << QString("172.17.0.1");
}

// On a PC with a container bridge and two LANs (this test's own network
// namespace), the route towards the device decides.
void RootDialogTest::addressOrder()
{
    QFETCH(QString, device);
    QFETCH(QString, chosen);
    const QStringList setup = {
        "link add tesk-docker type bridge", "addr add 172.17.0.1/16 dev tesk-docker", "link set tesk-docker up",
        "link add tesk-lana type veth peer name tesk-lana-sw", "addr add 10.0.4.3/16 dev tesk-lana",
        "link set tesk-lana up", "link set tesk-lana-sw up",
        "link add tesk-lanb type veth peer name tesk-lanb-sw", "addr add 192.168.1.20/24 dev tesk-lanb",
        "link set tesk-lanb up", "link set tesk-lanb-sw up"};
    // The links are built only when the bridge is absent, so later rows reuse them; any failing ip
    // step fails the test.
    if (QProcess::execute("ip", {"link", "show", "tesk-docker"}) != 0) {
        for (const QString &step : setup)
            QCOMPARE(QProcess::execute("ip", step.split(' ')), 0);
    }
    devices->store(firstId, at(device, 8081));
    ModalWatcher watcher(answers());
    InjectedDialog dialog(devices.get());
    dialog.sub_id = QStringList{firstId};
    dialog.hostAddresses = QStringList{"172.17.0.1", "10.0.4.3", "192.168.1.20"};
    QCOMPARE(dialog.get_dev_ip_for_lan(firstId), chosen);
    QCOMPARE(watcher.dialogsSeen, 0);
}

void RootDialogTest::stateMessages_data()
{
    QTest::addColumn<QString>("message");
    QTest::addColumn<int>("bar");
    QTest::addColumn<QString>("enabled"); // which of "gio c" (get, import, ok, cancel)
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("text");
    // A 'get' message carries a percentage, and the bar takes its whole part: 76.0 gives 76.
    QTest::newRow("progress") << QString("get\n\n76.0") << 76 << QString("") << QString("") << QString("");
    // 101.0 is out of range and is ignored, leaving the 40 from the setup message.
    QTest::newRow("progress beyond 100") << QString("get\n\n101.0") << 40 << QString("") << QString("") << QString("");
    // A 'post' message carries the device's result code. Each code re-enables all four buttons,
    // and in these rows only 0, 1, 404, 406, 409 and 410 show a box.
    QTest::newRow("success") << QString("post\n\n0") << 40 << QString("giOC") << success
                             << QString("Please wait for the device to restart.Do not power off or restart the device manually, but you may close this window now. ");
    QTest::newRow("incomplete") << QString("post\n\n1") << 40 << QString("giOC") << QString("error") << QString("Please wait for the device to restart！");
    QTest::newRow("404") << QString("post\n\n404") << 40 << QString("giOC") << QString("error") << QString("Data download error 404！");
    QTest::newRow("406") << QString("post\n\n406") << 40 << QString("giOC") << QString("error") << QString("Upgrade failed！");
    QTest::newRow("409") << QString("post\n\n409") << 40 << QString("giOC") << QString("error") << QString("Data verification failed！");
    QTest::newRow("410") << QString("post\n\n410") << 40 << QString("giOC") << QString("error") << QString("Device error！");
    QTest::newRow("other code") << QString("post\n\n500") << 40 << QString("giOC") << QString("") << QString("");
    // ERR re-enables Cancel alone.
    QTest::newRow("trouble") << QString("ERR\n\n0") << 40 << QString("C") << trouble
                             << QString("Please make sure the connection between the device and your PC is working correctly.(Don't power off or restart the device, close the upgrade window, or change the IP or port on your PC)！");
}

// From the Flashing state (all four buttons disabled, bar at 40).
void RootDialogTest::stateMessages()
{
    QFETCH(QString, message);
    QFETCH(int, bar);
    QFETCH(QString, enabled);
    QFETCH(QString, title);
    QFETCH(QString, text);
    ModalWatcher watcher;
    InjectedDialog dialog(devices.get());
    watcher.boxes.clear();
    dialog.set_buttons_enabled(false);
    // 40.5 sets the bar to 40, completing the Flashing state that the rows start from.
    dialog.updata_ota("get\n\n40.5");
    dialog.updata_ota(message);
    QCOMPARE(dialog.ui->root_progressBar->value(), bar);
    // One letter per enabled button, in get, import, OK, cancel order, for comparison with the
    // row.
    const QString state = QString(dialog.ui->pB_get_device->isEnabled() ? "g" : "")
        + (dialog.ui->pB_import_firmware->isEnabled() ? "i" : "") + (dialog.ui->pB_OK->isEnabled() ? "O" : "")
        + (dialog.ui->pB_Cencel->isEnabled() ? "C" : "");
    QCOMPARE(state, enabled);
    QCOMPARE(watcher.boxes.size(), title.isEmpty() ? 0 : 1);
    if (!title.isEmpty()) {
        QCOMPARE(watcher.boxes[0].title, title);
        QCOMPARE(watcher.boxes[0].text, text);
        QCOMPARE(watcher.boxes[0].buttons, QMessageBox::StandardButtons(QMessageBox::Yes));
    }
}

void RootDialogTest::unlockRefused_data()
{
    // Three ways the unlock POST fails: an error code, a reply without an error field, and a reset
    // connection with no reply.
    QTest::addColumn<QByteArray>("reply");
    QTest::newRow("error 400") << QByteArray("{\"error\": 400}");
    QTest::newRow("no error") << QByteArray("{\"seq\": 1}");
    QTest::newRow("no reply") << QByteArray();
}

void RootDialogTest::unlockRefused()
{
    QFETCH(QByteArray, reply);
    auto device = fakeDevice(reply);
    ModalWatcher watcher(answers());
    auto dialog = readyDialog(watcher, device->port());
    dialog->ui->pB_OK->click();
    // OK disables itself at once, before the unlock reply arrives.
    QVERIFY(!dialog->ui->pB_OK->isEnabled());
    QTRY_COMPARE(watcher.boxes.size(), 1);
    QCOMPARE(watcher.boxes[0].title, unlockFailed);
    QCOMPARE(watcher.boxes[0].text, QString("Please check your network connection and retry！"));
    // Only the unlock request is made; no flash command follows a refusal.
    QCOMPARE(device->requests.size(), 1);
    QCOMPARE(device->requests[0].path, QByteArray("/zeroconf/ota_unlock"));
    QVERIFY(!dialog->ui->pB_OK->isEnabled() && !dialog->ui->pB_Cencel->isEnabled());
    // No server waits for a fetch that will never come.
    QVERIFY(dialog->job->isFinished());
    // Polls until the download server's socket has closed.
    QTRY_VERIFY(portFree());
}

// Unlock, ranges, a reset connection, then the device's result.
void RootDialogTest::fullFlashWithTrouble()
{
    // This reply accepts both the unlock and the flash command.
    auto device = fakeDevice("{\"seq\": 1, \"error\": 0}");
    ModalWatcher watcher(answers());
    auto dialog = readyDialog(watcher, device->port());
    dialog->ui->pB_OK->click();
    // Request 0 is the unlock; request 1 is the flash command carrying the download URL and the
    // digest.
    QTRY_COMPARE(device->requests.size(), 2);
    // The URL is built from the PC address chosen for the device and the user port 1080.
    QCOMPARE(bodyOf(*device, 1)["data"]["downloadUrl"], "http://127.0.0.1:1080/i/morva.bin");
    QCOMPARE(QString::fromStdString(bodyOf(*device, 1)["data"]["sha256sum"]), dialog->imgsha256);
    QTRY_VERIFY(serving(*dialog));

    RangeClient client;
    RangeClient::Response response;
    QVERIFY(client.connectTo(pcIp, userPort, deviceIp));
    QVERIFY(client.fetch("/i/morva.bin", 4096, 8191, response));
    // Serving a range moves the bar up from the 40 it held before.
    QTRY_COMPARE(dialog->ui->root_progressBar->value(), 41);
    // A reset download connection leads to the trouble box, yet the server keeps serving: the next
    // connection goes on with the download.
    client.reset();
    QTRY_COMPARE(watcher.boxes.size(), 1);
    QCOMPARE(watcher.boxes[0].title, trouble);
    QVERIFY(dialog->ui->pB_Cencel->isEnabled() && !dialog->ui->pB_OK->isEnabled());

    QVERIFY(client.connectTo(pcIp, userPort, deviceIp));
    QVERIFY(client.fetch("/i/morva.bin", 8192, 9999, response));
    // The device's POST with error 0 reports success and re-enables OK and refresh.
    QVERIFY(client.send("POST /i/morva.bin HTTP/1.1\r\n\r\n{\"error\": 0}"));
    QTRY_COMPARE(watcher.boxes.size(), 2);
    QCOMPARE(watcher.boxes[1].title, success);
    QVERIFY(dialog->ui->pB_OK->isEnabled() && dialog->ui->pB_get_device->isEnabled());
    QCOMPARE(dialog->ui->root_progressBar->value(), 82);
}

// Each flash of a dialog, after a failure or a success, gets the port that
// the one before gave back.
void RootDialogTest::repeatedFlashes()
{
    auto device = fakeDevice("{\"error\": 0}");
    ModalWatcher watcher(answers());
    auto dialog = readyDialog(watcher, device->port());
    // One failed flash (404) and two successes, each of which needs the port given back by the
    // flash before it.
    const QStringList results = {"404", "0", "0"};
    for (const QString &result : results) {
        dialog->ui->pB_OK->click();
        RangeClient client;
        RangeClient::Response response;
        QTRY_VERIFY(serving(*dialog));
        QVERIFY(client.connectTo(pcIp, userPort, deviceIp));
        QVERIFY(client.fetch("/i/morva.bin", 0, 9999, response));
        QVERIFY(client.send("POST /i/morva.bin HTTP/1.1\r\n\r\n{\"error\": " + result.toLatin1() + "}"));
        QTRY_VERIFY(dialog->ui->pB_OK->isEnabled());
    }
    // Each flash makes two requests, unlock then flash command, so the flash commands sit at
    // indices 1, 3 and 5.
    QCOMPARE(device->requests.size(), 6);
    for (const int flash : {1, 3, 5})
        QCOMPARE(bodyOf(*device, flash)["data"]["downloadUrl"], "http://127.0.0.1:1080/i/morva.bin");
    QStringList titles;
    for (const ShownBox &box : watcher.boxes)
        titles << box.title;
    // The 404 result titles its box error; the two successes use the success title.
    QCOMPARE(titles, (QStringList{"error", success, success}));
}

// Closing the dialog ends its server at once: the port is free, and the
// device's later requests find nobody.
void RootDialogTest::closingStopsServer()
{
    auto device = fakeDevice("{\"error\": 0}");
    ModalWatcher watcher(answers());
    auto dialog = readyDialog(watcher, device->port());
    dialog->ui->pB_OK->click();
    QTRY_VERIFY(serving(*dialog));
    // reject() followed by destroying the dialog must stop the server without showing any box.
    dialog->reject();
    dialog.reset();
    QTRY_VERIFY(portFree());
    QVERIFY(watcher.boxes.isEmpty());
}

// A device that accepts the flash but never fetches: the server gives up,
// says so, gives its port back, and the dialog can start again.
void RootDialogTest::deviceNeverFetches()
{
    auto device = fakeDevice("{\"error\": 0}");
    ModalWatcher watcher(answers());
    auto dialog = readyDialog(watcher, device->port());
    // The server gives up when no fetch arrives within 500 ms.
    dialog->serverTimeouts.fetch = std::chrono::milliseconds(500);
    dialog->ui->pB_OK->click();
    QTRY_VERIFY(serving(*dialog));
    QTRY_COMPARE(watcher.boxes.size(), 1);
    QCOMPARE(watcher.boxes[0].title, QString("error"));
    QCOMPARE(watcher.boxes[0].text, QString("The device did not fetch the firmware. Please check the connection between "
                                            "the device and your PC and retry！"));
    QVERIFY(dialog->ui->pB_OK->isEnabled() && dialog->ui->pB_Cencel->isEnabled()
            && dialog->ui->pB_get_device->isEnabled() && dialog->ui->pB_import_firmware->isEnabled());
    // Once the server has given up, the job leaves the Downloading stage.
    QTRY_VERIFY(!serving(*dialog));
    QTcpServer reuse;
    // Binding the port directly shows that it was given back.
    QVERIFY(reuse.listen(QHostAddress(pcIp), userPort));
}

// Creates the application object and runs each private slot as a test function.
QTEST_MAIN(RootDialogTest)
#include "tst_rootdialog.moc"
