/*
 * Looks up colours by name in JSON resources, each holding a light and optionally a dark variant.
 * Lookups go through a process-wide cache filled on first use, while names lists the resource
 * directory afresh.
 */
#include "NamedColor.h"

#include "SystemAppearance.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>

#include <map>
#include <mutex>

namespace {
// "#rrggbb" or "#rrggbbaa".
std::optional<QColor> parse(const QString& text) {
    QString digits = text.trimmed();
    if (digits.startsWith(QLatin1Char('#')))
        digits.remove(0, 1);
    if (digits.size() != 6 && digits.size() != 8)
        return std::nullopt;
    bool ok = false;
    const quint32 value = digits.toUInt(&ok, 16);
    if (!ok)
        return std::nullopt;
    if (digits.size() == 6)
        return QColor((value >> 16) & 255, (value >> 8) & 255, value & 255);
    // "#3366cc80" gives red 51, green 102, blue 204 and alpha 128: the alpha comes last in the
    // text.
    return QColor((value >> 24) & 255, (value >> 16) & 255, (value >> 8) & 255, value & 255);
}

QString fileOf(const QString& name) {
    return QStringLiteral(":/colors/") + name + QStringLiteral(".json");
}

struct Pair {
    std::optional<QColor> light;
    std::optional<QColor> dark;
};

Pair load(const QString& name) {
    QFile file(fileOf(name));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    // Malformed JSON gives an empty object, so both colours end up empty, as for a missing file.
    const QJsonObject object = QJsonDocument::fromJson(file.readAll()).object();
    Pair pair;
    pair.light = parse(object.value(QStringLiteral("light")).toString());
    // Only an absent dark entry falls back to light; one that is present but does not parse stays
    // empty.
    pair.dark = object.contains(QStringLiteral("dark"))
                    ? parse(object.value(QStringLiteral("dark")).toString())
                    : pair.light;
    return pair;
}
} // namespace

std::optional<QColor> NamedColor::color(const QString& name) {
    return color(name, SystemAppearance::isDark());
}

std::optional<QColor> NamedColor::color(const QString& name, bool dark) {
    // A slash would let the name reach outside the colour directory.
    if (name.isEmpty() || name.contains(QLatin1Char('/')))
        return std::nullopt;
    // The files are read once: views resolve their named colours at every layout pass.
    static std::mutex lock;
    static std::map<QString, Pair> cache;
    std::lock_guard<std::mutex> hold(lock);
    auto found = cache.find(name);
    // Failed loads are cached too, so an unknown name is not looked for again. Loading under the
    // lock keeps two threads from reading the same file.
    if (found == cache.end())
        found = cache.emplace(name, load(name)).first;
    return dark ? found->second.dark : found->second.light;
}

QStringList NamedColor::names() {
    QStringList result;
    const QFileInfoList files =
        QDir(QStringLiteral(":/colors")).entryInfoList({QStringLiteral("*.json")}, QDir::Files, QDir::Name);
    for (const QFileInfo& info : files)
        result << info.completeBaseName();
    return result;
}
