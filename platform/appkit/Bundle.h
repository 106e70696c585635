#pragma once

#include <QMap>
#include <QString>

// An application bundle on disk: its information property list, "Contents/Info.plist".
class Bundle {
  public:
    // The entries of the bundle's information list whose values are texts; empty when there is no readable
    // list at the path or it is not a dictionary.
    static QMap<QString, QString> infoStrings(const QString& bundlePath);
};
