#pragma once

#include <QString>

class QDialog;
class QGridLayout;

// The frame that the small dialogs share: a titled, application-modal window
// whose fields sit in a grid above a spacer and an OK/Cancel button box. OK
// accepts the dialog, Cancel rejects it. Returns the grid for the fields.
QGridLayout *buildDialogFrame(QDialog *dialog, const QString &title, int width, int height);

// A dialog's own text, through the translation context that all dialogs share.
QString dialogText(const char *text);
