/*
 * Drives the single-device flash dialog and, with a larger selection, hands off to the fleet
 * window. The user picks a device (select_port sets dev_flg and sub_id) and an image (choose_img
 * sets file_flg and imgsha256), then presses OK; start_root checks those flags and calls
 * start_job, which builds a one-device flash job and disables the buttons until updata_ota sees
 * the download end. done stops the job, however the dialog closes.
 */
#include "rootdialog.h"

#include "devicestatusmap.h"
#include "displaytext.h"
#include "firmwareimage.h"
#include "flashstagetext.h"
#include "fleetflashdialog.h"
#include "messagebox.h"
#include "pcaddress.h"
#include "ui_rootdialog.h"

#include <QFileDialog>
#include <QComboBox>
#include <QInputDialog>

namespace {

// A static empty map, so all_sub can always be bound to a map that outlives the dialog when none
// is given.
const DeviceStatusMap &noDevices()
{
    static const DeviceStatusMap empty;
    return empty;
}

} // namespace

RootDialog::RootDialog(const DeviceStatusMap *b, QWidget *parent, const QList<NamedDevice> &selection)
    : QDialog(parent)
    , ui(std::make_unique<Ui::Dialog>())
    , all_sub(b ? *b : noDevices())
    , selection(selection)
{
    ui->setupUi(this);
    // The empty row takes the choice, so that the single flow looks as ever.
    if (selection.size() > 1) {
        cBox_target = new QComboBox(this);
        cBox_target->setObjectName(QStringLiteral("cBox_target"));
        cBox_target->addItems({QStringLiteral("this device"),
                               QStringLiteral("all %1 selected devices").arg(selection.size())});
        ui->gridLayout->addWidget(cBox_target, 3, 1, 1, 2);
    }
    // The list is filled before currentIndexChanged is connected, so this first fill does not
    // reach select_port.
    fresh_box();
    connect(ui->cBox_Dev, QOverload<int>::of(&QComboBox::currentIndexChanged), this, &RootDialog::select_port);
    connect(ui->pB_get_device, &QPushButton::clicked, this, &RootDialog::fresh_box);
    connect(ui->pB_import_firmware, &QPushButton::clicked, this, &RootDialog::choose_img);
    connect(ui->pB_OK, &QPushButton::clicked, this, &RootDialog::start_root);
    connect(ui->pB_Cencel, &QPushButton::clicked, this, &QDialog::reject);
}

// Whatever still runs of the job is left to finish on its own; its server
// is told to end, and goes once it has.
RootDialog::~RootDialog() = default;

void RootDialog::done(int result)
{
    if (job)
        job->stop();
    QDialog::done(result);
}

void RootDialog::fresh_box()
{
    // Any earlier choice is dropped before the list is rebuilt.
    dev_flg = false;
    ui->cBox_Dev->clear();
    if (all_sub.isEmpty()) {
        MessageBox::critical(this, QString(), QStringLiteral("Unable to find device, please exit retry"));
        return;
    }
    // Each item shows the display form of the ID and keeps the raw ID as its data, which
    // select_port reads.
    for (const QString &id : all_sub.keys())
        ui->cBox_Dev->addItem(DisplayText::plain(id), id);
}

void RootDialog::select_port()
{
    const QString id = ui->cBox_Dev->currentData().toString();
    // Empty data, as while the list is cleared, and one-character IDs are ignored and leave the
    // previous choice in place.
    if (id.size() <= 1)
        return;
    dev_flg = true;
    MessageBox::information(this, QStringLiteral("tips"), QStringLiteral("The currently selected device id is") + DisplayText::plain(id));
    // The single ID that start_job flashes.
    sub_id = QStringList{id};
}

void RootDialog::choose_img()
{
    QFileDialog picker;
    picker.setFileMode(QFileDialog::AnyFile);
    picker.setFilter(QDir::Files);
    // A cancelled picker or no chosen file leaves the previous image as it was.
    if (!picker.exec() || picker.selectedFiles().isEmpty())
        return;
    const QString path = picker.selectedFiles().first();
    ui->lineEdit_firmware->clear();
    QString digest;
    // Only Written stores the new digest and marks an image as chosen; NotWritten also forgets the
    // previous one.
    switch (FirmwareImage::get_file_to_work(path, &digest)) {
    case FirmwareImage::Result::NotBin:
        MessageBox::information(this, QStringLiteral("ERROR"), QStringLiteral("The firmware selected is not a bin file"));
        return;
    case FirmwareImage::Result::Rejected:
        MessageBox::information(this, QStringLiteral("ERROR"),
                                QStringLiteral("Firmware file cannot be greater than 508k; The firmware must be Dout"));
        return;
    case FirmwareImage::Result::NotWritten:
        // The working copy may no longer match any digest: flash nothing.
        file_flg = false;
        imgsha256.clear();
        MessageBox::information(this, QStringLiteral("ERROR"),
                                QStringLiteral("The firmware could not be saved to morva.bin"));
        return;
    case FirmwareImage::Result::Written:
        break;
    }
    imgsha256 = digest;
    ui->lineEdit_firmware->setText(path);
    file_flg = true;
}

void RootDialog::start_root()
{
    // The image is checked first; the fleet choice then skips the single-device check, as the
    // whole selection is flashed.
    if (!file_flg) {
        MessageBox::information(this, QStringLiteral("Insufficient conditions"), QStringLiteral("Missing firmware file！"));
        return;
    }
    if (cBox_target && cBox_target->currentIndex() == 1) {
        start_fleet();
        return;
    }
    if (!dev_flg) {
        MessageBox::information(this, QStringLiteral("Insufficient conditions"), QStringLiteral("No device selected yet！"));
        return;
    }
    // The address passed on is the PC's, found for the one chosen device.
    start_job(get_dev_ip_for_lan(sub_id.first()));
}

QString RootDialog::choose_pc_address(const QStringList &addresses, const QString &deviceIp)
{
    return PcAddress::choose_pc_address(addresses, deviceIp);
}

QString RootDialog::local_address_towards(const QString &ip)
{
    return PcAddress::local_address_towards(ip);
}

QStringList RootDialog::host_addresses() const
{
    return PcAddress::host_addresses();
}

QString RootDialog::get_host_ip() const
{
    return PcAddress::get_host_ip();
}

// The core's rules first; asking the user is this dialog's last resort.
QString RootDialog::get_dev_ip_for_lan(const QString &id)
{
    const DeviceStatus *device = all_sub.find(id);
    // The lookups call the virtual methods, so a subclass that overrides them changes what
    // PcAddress sees.
    const PcAddress::Lookups lookups{[this] { return host_addresses(); }, [this] { return get_host_ip(); }};
    // An ID missing from the map passes an empty device IP, leaving the choice to the lookups.
    QString address = PcAddress::forDevice(device ? device->ip : QString(), lookups);
    if (address.isEmpty()) {
        bool ok = false;
        const QString typed = QInputDialog::getText(this, QStringLiteral("not find ip "), QStringLiteral("Your PC ip:"),
                                                    QLineEdit::Normal, QString(), &ok);
        // A cancelled prompt returns the empty address unchanged.
        if (ok)
            address = typed;
    }
    return address;
}

// The whole selection, in a window of its own that runs until closed. The
// PC address is the one towards the first device: one LAN is assumed.
void RootDialog::start_fleet()
{
    // selection has at least two entries here, as cBox_target exists only then.
    const QString address = get_dev_ip_for_lan(selection.first().first);
    FleetFlashDialog fleet(all_sub, selection, address, imgsha256, this);
    // exec blocks until the fleet window closes; when start fails its box has already said why and
    // no window opens.
    if (fleet.start())
        fleet.exec();
}

// A start that cannot serve says why; the buttons stay as they are. The
// server listens from here on, before the device is told to fetch.
void RootDialog::start_job(const QString &address)
{
    // The previous job has ended, or is told to now: its port is free.
    job.reset();
    FlashJob::Options options;
    options.parallel = 1;
    // serverTimeouts is protected, so a subclass or test can shorten it; a fetch time-out of 30 s
    // gives a result wait of 60 s below.
    options.timeouts = serverTimeouts;
    // The server's own fetch time-out, with its box, ends a device that
    // stays silent after its download.
    options.resultWait = 2 * serverTimeouts.fetch;
    auto next = std::make_unique<FlashJob>(all_sub, sub_id, address, imgsha256, options);
    connect(next.get(), &FlashJob::unlockAnswered, this, &RootDialog::do_unlock_result);
    // Only the text of a download state is used; the device ID is dropped, as this job has one
    // device.
    connect(next.get(), &FlashJob::downloadState, this, [this](const QString &, const QString &text) { updata_ota(text); });
    QString why;
    // When start fails, next is destroyed on return and job stays empty, so the buttons stay
    // enabled.
    if (!next->start(&why)) {
        MessageBox::information(this, QStringLiteral("Download server"),
                                QStringLiteral("The download server could not be started: %1.").arg(why));
        return;
    }
    job = std::move(next);
    // The buttons come back when updata_ota sees post or timeout; ERR brings back only Cancel.
    set_buttons_enabled(false);
}

// Nothing will fetch after a refusal: the job ends and its port goes back.
void RootDialog::do_unlock_result(const QString &, bool accepted)
{
    if (!accepted)
        MessageBox::information(this, QStringLiteral("Send unlock failed"),
                                QStringLiteral("Please check your network connection and retry！"));
}

void RootDialog::updata_ota(const QString &text)
{
    const QStringList lines = text.split(QLatin1Char('\n'));
    // The third line's integer part is the value: lines "a", "get", "37.5" give 37; a missing line
    // gives 0.
    const int value = lines.value(2).section(QLatin1Char('.'), 0, 0).toInt();
    // Each check looks for a whole line equal to the word, tested in this order, so a text with
    // both get and post counts as get.
    if (lines.contains(QStringLiteral("get"))) {
        ui->root_progressBar->setValue(value);
    } else if (lines.contains(QStringLiteral("post"))) {
        set_buttons_enabled(true);
        // 0 reports success; any other value is mapped to the device's result text, and a value
        // with no text shows no box.
        if (value == 0) {
            MessageBox::information(this, QStringLiteral("Data sent successfully"),
                                    QStringLiteral("Please wait for the device to restart.Do not power off or restart "
                                                   "the device manually, but you may close this window now. "));
        } else if (const QString result = FlashStageText::deviceResult(value); !result.isEmpty()) {
            MessageBox::information(this, QStringLiteral("error"), result);
        }
    } else if (lines.contains(QStringLiteral("ERR"))) {
        // Only Cancel comes back, so the user can leave but not start again.
        ui->pB_Cencel->setEnabled(true);
        MessageBox::information(this, QStringLiteral("!!!!!!!!!!"),
                                QStringLiteral("Please make sure the connection between the device and your PC is working "
                                               "correctly.(Don't power off or restart the device, close the upgrade window, "
                                               "or change the IP or port on your PC)！"));
    } else if (lines.contains(QStringLiteral("timeout"))) {
        set_buttons_enabled(true);
        MessageBox::information(this, QStringLiteral("error"),
                                QStringLiteral("The device did not fetch the firmware. Please check the connection "
                                               "between the device and your PC and retry！"));
    }
}

void RootDialog::set_buttons_enabled(bool enabled)
{
    // The four buttons that start_job disables while the download runs.
    for (QPushButton *button : {ui->pB_get_device, ui->pB_import_firmware, ui->pB_OK, ui->pB_Cencel})
        button->setEnabled(enabled);
}
