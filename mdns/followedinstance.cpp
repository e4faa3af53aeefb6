/*
 * Liveness counts from when following began; the probe question is built once from the name.
 */
#include "followedinstance.h"

#include "unicastprobe.h"

FollowedInstance::FollowedInstance(InstanceFollower &follower, const QString &name, const QByteArray &key)
    : follower(follower), name(name), key(key), probeQuery(UnicastProbe::query(name)),
      followedSinceMs(AvahiRecords::nowMs()), liveness(followedSinceMs)
{
}
