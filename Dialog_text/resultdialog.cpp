#include "resultdialog.h"

#include "dialogframe.h"
#include "displaytext.h"
#include "jsonwriter.h"

#include <QGridLayout>
#include <QLabel>

namespace {

// Device texts are shown as they are, never as rich text.
QLabel *plainLabel(const QString &text, QWidget *parent)
{
    auto *label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
    return label;
}

} // namespace

resultDialog::resultDialog(const DeviceResults &results)
    : QDialog(nullptr)
{
    QGridLayout *grid = buildDialogFrame(this, QStringLiteral("result"), 200, 100);
    int row = 0;
    for (const auto &[id, result] : results) {
        grid->addWidget(plainLabel(DisplayText::plain(id), this), row, 0);
        grid->addWidget(plainLabel(succeeded(result) ? QStringLiteral("succeed") : QStringLiteral("error"), this),
                        row, 1);
        // Spans its own row and the next, as the results have always looked.
        grid->addWidget(plainLabel(QString::fromStdString(writeJson(result)), this), row, 2, 2, 1);
        ++row;
    }
}
