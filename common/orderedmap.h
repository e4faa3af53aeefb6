/*
 * Pairs a std::list of entries, which keeps the order, with a QHash from key to list iterator,
 * which gives the lookups. Both must hold the same keys, so every insert and erase touches both.
 * Copying rebuilds the index, since copied iterators would still point into the source list. List
 * iterators stay valid when other entries are added or removed, which is what lets the hash keep
 * them.
 */
#pragma once

#include <QHash>
#include <QList>

#include <list>
#include <utility>

// A map that keeps its keys in the order of first insertion. Storing under a
// present key keeps the key in its place; a key erased and stored again goes
// to the end. Lookups are constant time.
template <typename Key, typename Value>
class OrderedMap
{
public:
    using Entry = std::pair<const Key, Value>;
    using iterator = typename std::list<Entry>::iterator;
    using const_iterator = typename std::list<Entry>::const_iterator;

    OrderedMap() = default;
    OrderedMap(const OrderedMap &other) : entries(other.entries) { rebuildIndex(); }
    OrderedMap &operator=(const OrderedMap &other)
    {
        if (this != &other) {
            entries = other.entries;
            rebuildIndex();
        }
        return *this;
    }
    // Moves may be defaulted: a moved std::list keeps its nodes, so the iterators moved along with
    // the hash still point at them.
    OrderedMap(OrderedMap &&) noexcept = default;
    OrderedMap &operator=(OrderedMap &&) noexcept = default;

    void insert_or_assign(const Key &key, Value value)
    {
        const auto found = index.constFind(key);
        if (found != index.constEnd()) {
            (*found)->second = std::move(value);
            return;
        }
        entries.emplace_back(key, std::move(value));
        index.insert(key, std::prev(entries.end()));
    }

    bool erase(const Key &key)
    {
        const auto found = index.find(key);
        if (found == index.end())
            return false;
        // The list entry goes first, while the hash entry still holds its iterator; erasing the
        // hash entry then drops the dangling iterator.
        entries.erase(*found);
        index.erase(found);
        return true;
    }

    Value *find(const Key &key)
    {
        const auto found = index.constFind(key);
        return found == index.constEnd() ? nullptr : &(*found)->second;
    }
    const Value *find(const Key &key) const
    {
        const auto found = index.constFind(key);
        return found == index.constEnd() ? nullptr : &(*found)->second;
    }

    bool contains(const Key &key) const { return index.contains(key); }
    // Counted from the hash, which always holds exactly the list's keys.
    int size() const { return index.size(); }
    bool isEmpty() const { return index.isEmpty(); }
    void clear()
    {
        entries.clear();
        index.clear();
    }

    QList<Key> keys() const
    {
        QList<Key> result;
        result.reserve(size());
        for (const Entry &entry : entries)
            result.append(entry.first);
        return result;
    }

    // Iteration in key order; values may be changed in place.
    iterator begin() { return entries.begin(); }
    iterator end() { return entries.end(); }
    const_iterator begin() const { return entries.cbegin(); }
    const_iterator end() const { return entries.cend(); }

private:
    void rebuildIndex()
    {
        index.clear();
        for (auto it = entries.begin(); it != entries.end(); ++it)
            index.insert(it->first, it);
    }

    std::list<Entry> entries;
    QHash<Key, typename std::list<Entry>::iterator> index;
};
