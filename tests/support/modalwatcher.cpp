/*
 * Polls every 5 ms for the application's active modal widget and answers it. Message boxes are
 * recorded and clicked at once. Any other modal widget is handed to the handler, or rejected if it
 * is a QDialog, and lastDialog stops the same one from being handled again while it closes.
 */
#include "modalwatcher.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QPushButton>

ModalWatcher::ModalWatcher(std::function<void(QWidget *)> onDialog) : onDialog(std::move(onDialog))
{
    connect(&timer, &QTimer::timeout, this, &ModalWatcher::poll);
    timer.start(5);
}

void ModalWatcher::poll()
{
    QWidget *modal = QApplication::activeModalWidget();
    if (!modal)
        return;
    if (auto *box = qobject_cast<QMessageBox *>(modal)) {
        // The default button is recorded as it was before any fallback choice.
        QAbstractButton *answer = box->defaultButton();
        boxes.append({box->windowTitle(), box->text(), box->icon(), box->standardButtons(),
                      box->standardButton(answer), box->textFormat()});
        // With no default button, the first button is clicked instead.
        if (!answer)
            answer = box->buttons().value(0);
        if (answer)
            answer->click();
        return;
    }
    // lastDialog is a QPointer, so it turns null once that dialog is destroyed.
    if (modal == lastDialog)
        return; // still closing after the handler answered it
    lastDialog = modal;
    ++dialogsSeen;
    if (onDialog)
        onDialog(modal);
    else if (auto *dialog = qobject_cast<QDialog *>(modal))
        dialog->reject();
}
