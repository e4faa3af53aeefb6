#include "followedinstance.h"

#include "unicastprobe.h"

FollowedInstance::FollowedInstance(InstanceFollower &follower, const QString &name, const QByteArray &key,
                                   quint16 probeId)
    : follower(follower), name(name), key(key), probeId(probeId),
      probeQuery(UnicastProbe::query(probeId, name)),
      followedSinceMs(AvahiRecords::nowMs()), liveness(followedSinceMs)
{
}
