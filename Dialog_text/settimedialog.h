#pragma once

#include <QDialog>

class QButtonGroup;
class QLineEdit;

// Asks for a device's inching mode and duration. The caller reads the state
// below once the dialog has closed.
class SetTimeDialog : public QDialog
{
    Q_OBJECT

public:
    // Opens at 59 minutes, 59 seconds, "+0.5s", "Inching ON".
    explicit SetTimeDialog(QWidget *parent = nullptr);
    SetTimeDialog(QWidget *parent, qint64 min, qint64 sec, bool pulse, bool sec_sta);

    // The entered duration in milliseconds, or 0 when it is not valid.
    int all_time() const;

    bool set_sta = true;      // "Inching ON" is chosen
    bool second_point = true; // "+0.5s" is chosen
    QLineEdit *minute = nullptr;
    QLineEdit *second = nullptr;

private slots:
    void rbclicked();

private:
    QButtonGroup *bg0 = nullptr;
    QButtonGroup *bg1 = nullptr;
};
