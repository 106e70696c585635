#pragma once

#include "foundation/Value.h"

#include <QString>
#include <QVariant>

#include <cstdint>

// One socket of the network list: the owning process and the socket's endpoints, taken from one row of
// the service's connection list. A field keeps its default when its key is missing or of another type;
// `dic` keeps the row as it came.
class VNTNet {
  public:
    // `row` is one dictionary of the list (shared, not copied).
    explicit VNTNet(ns::Value row);

    QString showName;
    int32_t pid = 0;
    QString uname;
    QString path;
    QString fd;
    QString NetProtocol;
    QString local;
    QString remote;
    QString stat;
    // The row as it came: a dictionary value.
    ns::Value dic;

    // The same connection: pid, local, remote and fd all equal.
    bool isEqual(const VNTNet& other) const;
    bool operator==(const VNTNet& other) const { return isEqual(other); }

    // The field of a sort key ("showName", "pid", "uname", "path", "fd", "NetProtocol", "local", "remote",
    // "stat"): an integer for "pid", a text for the others, invalid for an unknown key.
    QVariant valueForKey(const QString& key) const;
    // The text a cell shows for a column: the row's value under the identifier, a text as it is, a number
    // in decimal; empty when the key is missing.
    QString textForKey(const QString& identifier) const;
};
