/*
 * heard() resets the counters and the silence clock, and next() measures the silence since then
 * against the limits to pick the step.
 */
#include "livenesscheck.h"

LivenessCheck::LivenessCheck(qint64 nowMs) : lastHeard(nowMs) {}

bool LivenessCheck::heard(qint64 nowMs)
{
    const bool returned = gone;
    lastHeard = nowMs;
    unanswered = 0;
    gone = false;
    return returned;
}

LivenessCheck::Step LivenessCheck::next(qint64 nowMs)
{
    const qint64 silence = nowMs - lastHeard;
    // Example: probes at 2.0 to 7.5 s leave 12 unanswered, so a call at 8 s passes both tests and
    // gives up.
    if (!gone && silence >= silenceLimitMs && unanswered >= minUnanswered) {
        gone = true;
        return Step::GiveUp;
    }
    const qint64 interval = gone ? goneIntervalMs : suspectIntervalMs;
    // probedYet lets the first probe go out without comparing against lastProbe, which starts at
    // 0.
    if (silence < quietMs || (probedYet && nowMs - lastProbe < interval))
        return Step::Wait;
    lastProbe = nowMs;
    probedYet = true;
    ++unanswered;
    return Step::Probe;
}
