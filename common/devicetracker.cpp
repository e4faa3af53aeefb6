/*
 * Turns each discovery event text into an outcome while keeping the status map current. A text
 * equal to the one last applied for its device is answered without decoding; other texts are
 * decoded, then removals erase and updates store.
 */
#include "devicetracker.h"

#include "deviceevent.h"

DeviceTracker::Applied DeviceTracker::apply(const QString &text)
{
    // In both event forms the text before the first LF is the Device ID; with no LF, indexOf gives
    // -1 and left(-1) keeps the whole text.
    const QString leading = text.left(text.indexOf(QLatin1Char('\n')));
    const auto applied = applied_texts.constFind(leading);
    if (applied != applied_texts.constEnd() && *applied == text)
        return {Outcome::Repeated, leading};

    const DeviceEvent::Parsed event = DeviceEvent::parse(text);
    if (const auto *removal = std::get_if<DeviceEvent::Removal>(&event)) {
        if (!map.erase(removal->id))
            return {Outcome::Ignored, removal->id};
        applied_texts.remove(removal->id);
        return {Outcome::Went, removal->id};
    }
    const auto *update = std::get_if<DeviceEvent::Update>(&event);
    if (!update)
        return {Outcome::Ignored, leading};

    const DeviceStatus *held = map.find(update->id);
    const Outcome outcome = !held ? Outcome::Came : *held == update->status ? Outcome::Unchanged : Outcome::Changed;
    map.store(update->id, update->status);
    // Stored even when Unchanged, so the next identical text ends early as Repeated.
    applied_texts.insert(update->id, text);
    return {outcome, update->id};
}
