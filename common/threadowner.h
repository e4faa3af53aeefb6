#pragma once

class QThread;

// Holds the thread object of a starter's latest run. A thread that is
// still running when it is replaced, or when its holder goes, is not
// destroyed: it is left to finish and then deletes itself. Its signals
// reach a receiver for as long as that receiver lives.
class ThreadOwner
{
public:
    ThreadOwner() = default;
    ~ThreadOwner() { reset(); }
    ThreadOwner(const ThreadOwner &) = delete;
    ThreadOwner &operator=(const ThreadOwner &) = delete;

    // Takes `next` (not yet started, no parent) and lets the previous go.
    void reset(QThread *next = nullptr);
    QThread *get() const { return thread; }
    template <class T> T *as() const { return static_cast<T *>(thread); }

private:
    QThread *thread = nullptr;
};
