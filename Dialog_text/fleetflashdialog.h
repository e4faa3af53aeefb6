#pragma once

#include "flashjob.h"

#include <QDialog>
#include <QPair>
#include <QString>
#include <QStringList>

#include <memory>

class DeviceStatusMap;
class QLabel;
class QProgressBar;
class QPushButton;
class QTableWidget;

// Flashes the image in `morva.bin` into several devices at once and shows
// each device's stage in a table, with an overall bar and, at the end, how
// many succeeded and failed. "Retry failed" flashes the failed ones again.
// Closing while devices still download asks first: it stops serving them.
class FleetFlashDialog : public QDialog
{
    Q_OBJECT

public:
    // `devices` pairs each Device ID with its display name, in order.
    FleetFlashDialog(const DeviceStatusMap &statusMap, const QList<QPair<QString, QString>> &devices,
                     const QString &pcAddress, const QString &sha256, QWidget *parent = nullptr,
                     const FlashJob::Options &options = FlashJob::Options());
    ~FleetFlashDialog() override;

    // Starts the batch; false (after a box that says why) when it cannot.
    bool start();

    void done(int result) override;

private:
    bool startJob(const QStringList &ids);
    void showDevice(const QString &id, FlashJob::Stage stage, int percent, int code);
    void showEnd();
    void retryFailed();
    bool downloading() const;

    const DeviceStatusMap &statusMap;
    const QString pcAddress;
    const QString sha256;
    const FlashJob::Options options;
    QStringList ids;
    QList<FlashJob::Stage> stages;
    QList<int> percents;
    std::unique_ptr<FlashJob> job;
    QTableWidget *table;
    QProgressBar *overall;
    QLabel *summary;
    QPushButton *cancelButton;
    QPushButton *retryButton;
};
