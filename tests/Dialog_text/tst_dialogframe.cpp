/*
 * Checks the scaffold that buildDialogFrame puts on a dialog and the MessageBox helpers. The frame
 * test inspects the resulting layout tree directly. The accept/reject test drives a real modal
 * loop by queuing a button click before exec(). The message-box test lets a ModalWatcher record
 * each box shown, then reads the records back in order.
 */
#include "dialogframe.h"
#include "messagebox.h"
#include "modalwatcher.h"

#include <QDialog>
#include <QDialogButtonBox>
#include <QGridLayout>
#include <QPushButton>
#include <QSpacerItem>
#include <QTest>
#include <QVBoxLayout>

class DialogFrameTest : public QObject
{
    Q_OBJECT

private slots:
    void frameHasGridSpacerAndButtons();
    void okAcceptsAndCancelRejects_data();
    void okAcceptsAndCancelRejects();
    void messageBoxesHaveOneDefaultButton();
};

void DialogFrameTest::frameHasGridSpacerAndButtons()
{
    QDialog dialog;
    // The returned grid must be the very object that sits first in the dialog's outer vertical
    // layout; the check below compares pointers.
    QGridLayout *grid = buildDialogFrame(&dialog, "result", 200, 100);

    QCOMPARE(dialog.windowTitle(), QString("result"));
    QCOMPARE(dialog.size(), QSize(200, 100));
    QCOMPARE(dialog.windowModality(), Qt::ApplicationModal);

    auto *outer = qobject_cast<QVBoxLayout *>(dialog.layout());
    QVERIFY(outer);
    QCOMPARE(outer->count(), 3);
    QCOMPARE(outer->itemAt(0)->layout(), grid);
    QSpacerItem *spacer = outer->itemAt(1)->spacerItem();
    QVERIFY(spacer);
    // A 20x48 spacer with a vertically Expanding policy sits between grid and buttons, so any
    // extra height goes to it rather than to the button row.
    QCOMPARE(spacer->sizeHint(), QSize(20, 48));
    QCOMPARE(spacer->sizePolicy().horizontalPolicy(), QSizePolicy::Minimum);
    QCOMPARE(spacer->sizePolicy().verticalPolicy(), QSizePolicy::Expanding);
    auto *buttons = qobject_cast<QDialogButtonBox *>(outer->itemAt(2)->widget());
    QVERIFY(buttons);
    QCOMPARE(buttons->orientation(), Qt::Horizontal);
    QCOMPARE(buttons->standardButtons(), QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
}

void DialogFrameTest::okAcceptsAndCancelRejects_data()
{
    QTest::addColumn<int>("button");
    QTest::addColumn<int>("result");
    // Each row pairs a standard button with the exec() result its click must produce.
    QTest::newRow("OK") << int(QDialogButtonBox::Ok) << int(QDialog::Accepted);
    QTest::newRow("Cancel") << int(QDialogButtonBox::Cancel) << int(QDialog::Rejected);
}

void DialogFrameTest::okAcceptsAndCancelRejects()
{
    QFETCH(int, button);
    QFETCH(int, result);

    QDialog dialog;
    buildDialogFrame(&dialog, "t", 200, 200);
    // The box is found by object name, so buildDialogFrame must name it buttonBox for this lookup
    // to succeed.
    auto *buttons = dialog.findChild<QDialogButtonBox *>("buttonBox");
    QVERIFY(buttons);
    // A zero-delay timer fires only once exec() has entered its event loop, so the click lands
    // inside the modal loop and ends it with the button's role.
    QTimer::singleShot(0, buttons->button(QDialogButtonBox::StandardButton(button)), &QPushButton::click);
    QCOMPARE(dialog.exec(), result);
}

void DialogFrameTest::messageBoxesHaveOneDefaultButton()
{
    ModalWatcher watcher;
    MessageBox::information(nullptr, "Sending failed", "No device selected yet！");
    MessageBox::critical(nullptr, "set time fail", "input time error!");

    // Boxes are recorded in the order shown, and each must carry exactly one standard button,
    // which is also its default.
    QCOMPARE(watcher.boxes.size(), 2);
    const ShownBox &info = watcher.boxes[0];
    QCOMPARE(info.title, QString("Sending failed"));
    QCOMPARE(info.text, QString("No device selected yet！"));
    QCOMPARE(info.icon, QMessageBox::Information);
    QCOMPARE(info.buttons, QMessageBox::StandardButtons(QMessageBox::Yes));
    QCOMPARE(info.defaultButton, QMessageBox::Yes);
    const ShownBox &critical = watcher.boxes[1];
    QCOMPARE(critical.icon, QMessageBox::Critical);
    QCOMPARE(critical.buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
    QCOMPARE(critical.defaultButton, QMessageBox::Ok);
}

// Creates the application object and runs each private slot as a test function.
QTEST_MAIN(DialogFrameTest)
#include "tst_dialogframe.moc"
