#include "threadowner.h"

#include <QThread>
#include <QVariant>

namespace {

const char orphaned[] = "threadOwnerOrphaned";

} // namespace

void ThreadOwner::reset(QThread *next)
{
    if (thread) {
        // `finished` reaches the object on the interface thread, after this
        // decision, so a thread that ends meanwhile still finds the mark.
        if (thread->isRunning())
            thread->setProperty(orphaned, true);
        else
            delete thread;  // never started, or done (its destructor waits for the last step)
    }
    thread = next;
    if (next) {
        QObject::connect(next, &QThread::finished, next, [next] {
            if (next->property(orphaned).toBool())
                next->deleteLater();
        });
    }
}
