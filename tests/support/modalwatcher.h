#pragma once

#include <QList>
#include <QMessageBox>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>

#include <functional>

// One message box as the user saw it.
struct ShownBox
{
    QString title;
    QString text;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QMessageBox::StandardButtons buttons;
    QMessageBox::StandardButton defaultButton = QMessageBox::NoButton;
    Qt::TextFormat textFormat = Qt::AutoText;
};

// Answers the modal windows that code under test opens, as a user would.
// While it lives, every message box is recorded and answered with its default
// button; any other modal dialog is handed once to `onDialog`, which fills it
// in and closes it (without a handler such a dialog is rejected).
class ModalWatcher : public QObject
{
public:
    explicit ModalWatcher(std::function<void(QWidget *)> onDialog = {});

    QList<ShownBox> boxes;
    int dialogsSeen = 0;

private:
    void poll();

    std::function<void(QWidget *)> onDialog;
    QPointer<QWidget> lastDialog;
    QTimer timer;
};
