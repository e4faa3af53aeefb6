#pragma once

#include "avahirecords.h"
#include "livenesscheck.h"

#include <avahi-client/lookup.h>

#include <optional>

class InstanceFollower;

// A browsed instance that the engine follows: what its device last
// announced or answered, and its liveness. Its resolver calls back with it
// as its userdata until it is freed.
struct FollowedInstance
{
    static constexpr qint64 resolveRetryMs = 5000;

    FollowedInstance(InstanceFollower &follower, const QString &name, const QByteArray &key);

    InstanceFollower &follower;
    const QString name;
    const QByteArray key;
    const QByteArray probeQuery;
    const qint64 followedSinceMs;
    AvahiServiceResolver *resolver = nullptr;
    bool resolveQueued = false;
    qint64 lastResolveMs = -resolveRetryMs;
    QByteArray hostKey;
    QByteArray address;
    std::optional<quint16> port;
    std::optional<AvahiRecords::TxtEntries> txt;
    // The data of the TXT record that `txt` was taken from: most records
    // heard repeat it.
    QByteArray txtRdata;
    // The listener hears of the instance once its record is complete, and,
    // when it had to wait for its place, once it was heard: one that waited
    // may long be gone, made up by a flood that has ended.
    bool listed = false;
    bool mustBeHeard = false;
    LivenessCheck liveness;
    // A probe's answer or a resolve may carry an older TXT than the newest
    // announcement; only one asked after that may replace the TXT.
    qint64 lastProbeMs = -1;
    qint64 lastTxtMs = -1;
};
