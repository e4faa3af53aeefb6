#pragma once

#include <QDialog>

class QLineEdit;

// Asks for the Wi-Fi network that the selected devices are to join.
class WIFIDialog : public QDialog
{
    Q_OBJECT

public:
    explicit WIFIDialog(QWidget *parent = nullptr);

    // The two fields exactly as typed, blanks included.
    QString name() const;
    QString password() const;

private:
    QLineEdit *SSIDName = nullptr;
    QLineEdit *WIFIpassword = nullptr;
};
