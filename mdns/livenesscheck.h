#pragma once

#include <QtGlobal>

// Decides, for one mDNS instance, when to probe it and when to give it up,
// from when it was last heard of. Times are milliseconds on a monotonic
// clock.
//
// While the instance is heard from (probe answers, fresh records) it is
// left alone. After `quietMs` of silence it is probed every
// `suspectIntervalMs`; after `silenceLimitMs` of silence and at least
// `minUnanswered` probes it is gone. A gone instance is probed every
// `goneIntervalMs`, so that its return is noticed; the first sign of life
// brings it back.
//
// With 20 % loss each way a probe round trip succeeds with p = 0.64. From
// 2 s to 8 s of silence the check sends 12 probes (at 2.0, 2.5, ... 7.5 s),
// so a live instance is given up with probability 0.36^12 = 4.7e-6 per
// silence. A silence starts after each answer: 2 s, plus 0.5 s for each of
// the 1/0.64 - 1 = 0.56 probes lost on average, about 2.3 s. That makes
// 260 silences and a risk of 1.2e-3 per instance in 10 minutes. A dead
// instance is given up 8 s after it was last heard, which is at most
// 2.1 s before it died.
class LivenessCheck
{
public:
    static constexpr qint64 quietMs = 2000;
    static constexpr qint64 suspectIntervalMs = 500;
    static constexpr qint64 silenceLimitMs = 8000;
    static constexpr int minUnanswered = 10;
    static constexpr qint64 goneIntervalMs = 1000;

    enum class Step { Wait, Probe, GiveUp };

    explicit LivenessCheck(qint64 nowMs);

    // A sign of life. True when it brings back an instance given up before.
    bool heard(qint64 nowMs);

    // What to do now. Probe counts the probe as sent; GiveUp comes once
    // per departure.
    Step next(qint64 nowMs);

    bool isGone() const { return gone; }

private:
    qint64 lastHeard;
    qint64 lastProbe = 0;
    int unanswered = 0;
    bool probedYet = false;
    bool gone = false;
};
