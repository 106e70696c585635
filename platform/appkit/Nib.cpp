/*
 * Keeps a process-wide table of nib names and the functions that build them; loading a nib runs
 * its function anew each time.
 */
#include "Nib.h"

#include <map>

namespace {
std::map<QString, Nib::Loader>& nibs() {
    static std::map<QString, Nib::Loader> registry;
    return registry;
}
} // namespace

void Nib::registerNib(const QString& name, Loader loader) {
    nibs()[name] = std::move(loader);
}

void Nib::unregisterNib(const QString& name) {
    nibs().erase(name);
}

bool Nib::hasNib(const QString& name) {
    return nibs().count(name) != 0;
}

std::optional<QList<QObject*>> Nib::loadTopLevelObjects(const QString& name) {
    auto found = nibs().find(name);
    // An empty std::function would throw when called, so it counts as no nib.
    if (found == nibs().end() || !found->second)
        return std::nullopt;
    return found->second();
}
