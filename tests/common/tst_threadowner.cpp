/*
 * Checks how ThreadOwner disposes of the thread it holds when it is reset or destroyed. A thread
 * that was never started is deleted at once. A running one is left alone until its run ends and is
 * deleted after that. HeldThread's run blocks on a semaphore, so the test decides when it ends,
 * and QPointer shows when the object is gone.
 */
#include "threadowner.h"

#include <QPointer>
#include <QSemaphore>
#include <QThread>
#include <QtTest>

namespace {

// Runs until it is let go.
class HeldThread : public QThread
{
public:
    QSemaphore gate;

protected:
    void run() override { gate.acquire(); }
};

} // namespace

class ThreadOwnerTest : public QObject
{
    Q_OBJECT

private slots:
    void notStartedGoesAtOnce();
    void runningIsLeftToFinish_data();
    void runningIsLeftToFinish();
};

void ThreadOwnerTest::notStartedGoesAtOnce()
{
    QPointer<HeldThread> first = new HeldThread;
    ThreadOwner owner;
    owner.reset(first);
    owner.reset(new HeldThread);
    QVERIFY(first.isNull());
}

// Replaced or dropped with its owner, a running thread lives on until its
// run ends, then goes by itself.
void ThreadOwnerTest::runningIsLeftToFinish_data()
{
    QTest::addColumn<bool>("ownerGoes");
    QTest::newRow("replaced") << false;
    QTest::newRow("owner destroyed") << true;
}

void ThreadOwnerTest::runningIsLeftToFinish()
{
    QFETCH(bool, ownerGoes);
    auto owner = std::make_unique<ThreadOwner>();
    QPointer<HeldThread> running = new HeldThread;
    owner->reset(running);
    running->start();
    if (ownerGoes)
        owner.reset();
    else
        owner->reset(new HeldThread);
    // Events are processed for 50 ms, and the thread must still exist and be running. Only after
    // the gate is released may it disappear, which QTRY_VERIFY polls for.
    QTest::qWait(50);
    QVERIFY(!running.isNull());
    QVERIFY(running->isRunning());
    running->gate.release();
    QTRY_VERIFY(running.isNull());
}

QTEST_GUILESS_MAIN(ThreadOwnerTest)
#include "tst_threadowner.moc"
