/*
 * Counts how often each first label has been added, and how many distinct labels have each length,
 * both under one mutex. namedIn() checks the length table at each byte of a packet before it
 * builds and compares any text.
 */
#include "ownerlabels.h"

#include <algorithm>

namespace {

char lower(char c)
{
    return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
}

} // namespace

std::string OwnerLabels::firstLabel(const QByteArray &key)
{
    if (key.isEmpty())
        return std::string();
    // The first byte gives the label's length, clipped to the bytes that follow it.
    const int length = quint8(key[0]);
    return std::string(key.constData() + 1, size_t(std::min(length, key.size() - 1)));
}

void OwnerLabels::add(const QByteArray &key)
{
    const std::string label = firstLabel(key);
    if (label.empty() || label.size() > maxLabel)
        return;
    std::lock_guard<std::mutex> guard(lock);
    if (counts[label]++ == 0)
        ++lengths[label.size()];
}

void OwnerLabels::remove(const QByteArray &key)
{
    const std::string label = firstLabel(key);
    std::lock_guard<std::mutex> guard(lock);
    const auto found = counts.find(label);
    if (found == counts.end())
        return;
    if (--found->second == 0) {
        --lengths[label.size()];
        counts.erase(found);
    }
}

bool OwnerLabels::namedIn(const QByteArray &packet) const
{
    const char *bytes = packet.constData();
    const int size = packet.size();
    std::string candidate;
    std::lock_guard<std::mutex> guard(lock);
    for (int at = 0; at < size; ++at) {
        // Every offset is tried as a length byte without parsing the packet. The candidate is
        // lowered, so a match needs the added labels in lower case.
        const int length = quint8(bytes[at]);
        if (length == 0 || length > maxLabel || !lengths[length] || at + 1 + length > size)
            continue;
        candidate.assign(bytes + at + 1, size_t(length));
        std::transform(candidate.begin(), candidate.end(), candidate.begin(), lower);
        if (counts.count(candidate))
            return true;
    }
    return false;
}
