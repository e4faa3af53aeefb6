#pragma once

#include <QByteArray>

#include <array>
#include <mutex>
#include <string>
#include <unordered_map>

// The first labels of the names whose records the engine wants (followed
// instances and their hosts), so that a datagram that names none of them
// is dropped without decoding it. Safe from any thread.
class OwnerLabels
{
public:
    // A name in the form AnnouncementListener::key gives; a name added
    // twice must be removed twice.
    void add(const QByteArray &key);
    void remove(const QByteArray &key);

    // Whether `packet` holds the first label of a wanted name, with its
    // length byte, in any letter case. A record's owner name is written
    // out in its packet at least once (compression only points back to
    // earlier bytes), so a packet that holds none of these labels carries
    // no record of a wanted name.
    bool namedIn(const QByteArray &packet) const;

private:
    static constexpr int maxLabel = 63;

    static std::string firstLabel(const QByteArray &key);

    mutable std::mutex lock;
    std::unordered_map<std::string, int> counts;
    // How many wanted labels have each length.
    std::array<int, maxLabel + 1> lengths{};
};
