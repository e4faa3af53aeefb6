/*
 * Runs one flash job over a list of devices and mirrors it in a table, an overall bar and a
 * summary. Three lists parallel to the table rows hold each device's ID, stage and percent; the
 * job's deviceChanged signal updates them through showDevice, and finished leads to showEnd. Retry
 * starts a new job of only the failed rows in place of the old one, and done stops the current job
 * before the window closes.
 */
#include "fleetflashdialog.h"

#include "displaytext.h"
#include "flashstagetext.h"
#include "messagebox.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>

namespace {

enum Column { IdColumn, NameColumn, StageColumn };

} // namespace

FleetFlashDialog::FleetFlashDialog(const DeviceStatusMap &statusMap, const QList<QPair<QString, QString>> &devices,
                                   const QString &pcAddress, const QString &sha256, QWidget *parent,
                                   const FlashJob::Options &options)
    : QDialog(parent)
    , statusMap(statusMap)
    , pcAddress(pcAddress)
    , sha256(sha256)
    , options(options)
    , table(new QTableWidget(int(devices.size()), 3, this))
    , overall(new QProgressBar(this))
    , summary(new QLabel(this))
    , cancelButton(new QPushButton(QStringLiteral("Cancel"), this))
    , retryButton(new QPushButton(QStringLiteral("Retry failed"), this))
{
    setWindowTitle(QStringLiteral("TESK Flash Firmware TOOL"));
    setWindowModality(Qt::ApplicationModal);
    resize(560, 400);
    table->setObjectName(QStringLiteral("tableWidget_devices"));
    overall->setObjectName(QStringLiteral("progressBar_overall"));
    summary->setObjectName(QStringLiteral("label_summary"));
    cancelButton->setObjectName(QStringLiteral("pB_cancel_batch"));
    retryButton->setObjectName(QStringLiteral("pB_retry_failed"));
    table->setHorizontalHeaderLabels({QStringLiteral("ID"), QStringLiteral("Name"), QStringLiteral("Stage")});
    table->horizontalHeader()->setStretchLastSection(true);
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    // Row i of the table and entry i of ids, stages and percents describe the same device;
    // showDevice and retryFailed rely on it.
    for (int row = 0; row < devices.size(); ++row) {
        ids << devices[row].first;
        stages << FlashJob::Stage::Waiting;
        percents << 0;
        table->setItem(row, IdColumn, new QTableWidgetItem(DisplayText::plain(devices[row].first)));
        table->setItem(row, NameColumn, new QTableWidgetItem(DisplayText::plain(devices[row].second)));
        table->setItem(row, StageColumn, new QTableWidgetItem(FlashStageText::of(FlashJob::Stage::Waiting, 0, 0)));
    }
    overall->setRange(0, 100);
    overall->setValue(0);
    retryButton->setEnabled(false);
    auto *buttons = new QHBoxLayout;
    buttons->addWidget(summary, 1);
    buttons->addWidget(retryButton);
    buttons->addWidget(cancelButton);
    auto *layout = new QVBoxLayout(this);
    layout->addWidget(table);
    layout->addWidget(overall);
    layout->addLayout(buttons);
    // Cancel stops new starts; once nothing runs it closes the window.
    connect(cancelButton, &QPushButton::clicked, this, [this] {
        if (job && !job->isFinished())
            job->cancel();
        else
            reject();
    });
    connect(retryButton, &QPushButton::clicked, this, &FleetFlashDialog::retryFailed);
}

FleetFlashDialog::~FleetFlashDialog() = default;

bool FleetFlashDialog::start()
{
    return startJob(ids);
}

bool FleetFlashDialog::startJob(const QStringList &batch)
{
    auto next = std::make_unique<FlashJob>(statusMap, batch, pcAddress, sha256, options);
    connect(next.get(), &FlashJob::deviceChanged, this, &FleetFlashDialog::showDevice);
    connect(next.get(), &FlashJob::finished, this, &FleetFlashDialog::showEnd);
    summary->clear();
    retryButton->setEnabled(false);
    cancelButton->setText(QStringLiteral("Cancel"));
    QString why;
    // Assigning here destroys any previous job. When start fails the member is cleared, so
    // downloading() is false and Cancel closes the window at once.
    job = std::move(next);
    if (!job->start(&why)) {
        job.reset();
        MessageBox::information(this, QStringLiteral("Download server"),
                                QStringLiteral("The download server could not be started: %1.").arg(why));
        return false;
    }
    return true;
}

void FleetFlashDialog::showDevice(const QString &id, FlashJob::Stage stage, int percent, int code)
{
    // Signals for IDs outside this dialog's list are ignored.
    const int row = int(ids.indexOf(id));
    if (row < 0)
        return;
    stages[row] = stage;
    // A failed device counts as 100 in the overall bar, as it makes no more progress; the row text
    // keeps the reported percent. Three rows at Failed, 50 and 0 give (100 + 50 + 0) / 3 = 50.
    percents[row] = stage == FlashJob::Stage::Failed ? 100 : percent;
    table->item(row, StageColumn)->setText(FlashStageText::of(stage, percent, code));
    int total = 0;
    for (const int each : percents)
        total += each;
    overall->setValue(total / int(percents.size()));
}

void FleetFlashDialog::showEnd()
{
    // Rows in any other stage, such as Waiting after a cancel, count in neither number.
    const int succeeded = int(stages.count(FlashJob::Stage::Succeeded));
    const int failed = int(stages.count(FlashJob::Stage::Failed));
    summary->setText(QStringLiteral("%1 succeeded, %2 failed").arg(succeeded).arg(failed));
    retryButton->setEnabled(failed > 0);
    // The job has finished, so the next click on this button rejects instead of cancelling.
    cancelButton->setText(QStringLiteral("Close"));
}

void FleetFlashDialog::retryFailed()
{
    QStringList failed;
    for (int row = 0; row < ids.size(); ++row) {
        if (stages[row] == FlashJob::Stage::Failed) {
            failed << ids[row];
            // Resetting the row to Waiting also sets its percent to 0, so the overall bar drops
            // before the new job reports.
            showDevice(ids[row], FlashJob::Stage::Waiting, 0, 0);
        }
    }
    // The new job covers only the failed IDs; rows that succeeded keep their stage.
    startJob(failed);
}

bool FleetFlashDialog::downloading() const
{
    // True only while a job runs and some row is downloading or unlocking; waiting or finished
    // rows alone never hold the window open.
    return job && !job->isFinished()
        && (stages.contains(FlashJob::Stage::Downloading) || stages.contains(FlashJob::Stage::Unlocking));
}

// Closing while devices download stops serving them: ask first.
void FleetFlashDialog::done(int result)
{
    if (downloading()
        && !MessageBox::question(this, QStringLiteral("Flash under way"),
                                 QStringLiteral("Devices are still downloading the firmware. Closing stops serving "
                                                "them. Close anyway?")))
        return;
    // The user agreed, or nothing was downloading; stopping the job comes before the window
    // closes.
    if (job)
        job->stop();
    QDialog::done(result);
}
