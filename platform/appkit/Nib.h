#pragma once

#include <QList>
#include <QObject>
#include <QString>

#include <functional>
#include <optional>

// Nibs built in code: a nib is a named function that makes its top-level objects.
class Nib {
  public:
    using Loader = std::function<QList<QObject*>()>;

    static void registerNib(const QString& name, Loader loader);
    static void unregisterNib(const QString& name);
    static bool hasNib(const QString& name);
    // The nib's new top-level objects (owned by the caller), or nothing when no nib has that name.
    static std::optional<QList<QObject*>> loadTopLevelObjects(const QString& name);
};
