/*
 * Builds the inching dialog on the shared frame: two radio groups and two number fields, starting
 * from the values the caller passes. rbclicked keeps set_sta and second_point in step with the
 * checked buttons, and all_time turns the fields, with the half-second flag, into milliseconds on
 * demand.
 */
#include "settimedialog.h"

#include "dialogframe.h"
#include "inchingduration.h"

#include <QButtonGroup>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QRadioButton>

namespace {

QButtonGroup *newGroup(QDialog *dialog, const char *name)
{
    auto *group = new QButtonGroup(dialog);
    group->setObjectName(name);
    return group;
}

QRadioButton *radio(QDialog *dialog, QButtonGroup *group, int id, const char *name, const char *text)
{
    auto *button = new QRadioButton(dialogText(text), dialog);
    button->setObjectName(name);
    group->addButton(button, id);
    return button;
}

QLineEdit *field(QDialog *dialog, const char *name, qint64 value)
{
    auto *edit = new QLineEdit(QString::number(value), dialog);
    edit->setObjectName(name);
    return edit;
}

} // namespace

SetTimeDialog::SetTimeDialog(QWidget *parent) : SetTimeDialog(parent, 59, 59, true, true) {}

SetTimeDialog::SetTimeDialog(QWidget *parent, qint64 min, qint64 sec, bool pulse, bool sec_sta)
    : QDialog(parent), set_sta(pulse), second_point(sec_sta)
{
    QGridLayout *grid = buildDialogFrame(this, dialogText("Inching Settings"), 200, 200);
    bg0 = newGroup(this, "bg0");
    bg1 = newGroup(this, "bg1");
    minute = field(this, "minute", min);
    second = field(this, "second", sec);

    // Button ids: 11 and 12 for ON and OFF in bg0, 21 and 22 for +0.5s and +0s in bg1; rbclicked
    // and the checks below depend on them.
    grid->addWidget(radio(this, bg0, 11, "rb01", "Inching ON"), 0, 0);
    grid->addWidget(radio(this, bg0, 12, "rb02", "Inching OFF"), 0, 1);
    grid->addWidget(new QLabel(dialogText("mins(number)"), this), 1, 0);
    grid->addWidget(minute, 1, 1);
    grid->addWidget(new QLabel(dialogText("sces(number)"), this), 2, 0);
    grid->addWidget(second, 2, 1);
    grid->addWidget(radio(this, bg1, 21, "rb11", "+0.5s"), 3, 0);
    grid->addWidget(radio(this, bg1, 22, "rb12", "+0s"), 3, 1);
    grid->addWidget(new QLabel(dialogText("Inching duration range is 0:0.5 ~ 59:59.5\n with the interval of 0.5 sec."), this),
                    4, 0, 2, 2);

    // The initial checks follow the constructor's arguments, which also set the two flags, so both
    // agree before any click.
    bg0->button(pulse ? 11 : 12)->setChecked(true);
    bg1->button(sec_sta ? 21 : 22)->setChecked(true);
    connect(bg0, qOverload<QAbstractButton *>(&QButtonGroup::buttonClicked), this, &SetTimeDialog::rbclicked);
    connect(bg1, qOverload<QAbstractButton *>(&QButtonGroup::buttonClicked), this, &SetTimeDialog::rbclicked);
}

int SetTimeDialog::all_time() const
{
    // The fields are read at each call; the half-second flag is the one the constructor or
    // rbclicked last set.
    return InchingDuration::fromFields(minute->text(), second->text(), second_point);
}

void SetTimeDialog::rbclicked()
{
    // Both flags are recomputed from both groups on any click in either.
    set_sta = bg0->checkedId() == 11;
    second_point = bg1->checkedId() == 21;
}
