/*
 * Builds the shared frame of the small dialogs and routes their texts through one translation
 * context. A dialog calls buildDialogFrame once in its constructor, then fills the returned grid;
 * its OK and Cancel end the dialog through accept and reject.
 */
#include "dialogframe.h"

#include <QCoreApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QGridLayout>
#include <QSpacerItem>
#include <QVBoxLayout>

QGridLayout *buildDialogFrame(QDialog *dialog, const QString &title, int width, int height)
{
    dialog->setWindowTitle(title);
    dialog->resize(width, height);
    dialog->setWindowModality(Qt::ApplicationModal);

    auto *outer = new QVBoxLayout(dialog);
    auto *grid = new QGridLayout;
    outer->addLayout(grid);
    // The expanding spacer takes any extra height, so the grid stays at the top and the buttons at
    // the bottom.
    outer->addItem(new QSpacerItem(20, 48, QSizePolicy::Minimum, QSizePolicy::Expanding));

    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, Qt::Horizontal, dialog);
    buttons->setObjectName(QStringLiteral("buttonBox"));
    outer->addWidget(buttons);
    QObject::connect(buttons, &QDialogButtonBox::accepted, dialog, &QDialog::accept);
    QObject::connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
    return grid;
}

QString dialogText(const char *text)
{
    return QCoreApplication::translate("Dialog", text);
}
