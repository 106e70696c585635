/*
 * Judges from the kernel's Yama setting whether protection counts as disabled, words the status
 * line and picks the program to run.
 */
#include "SipStatus.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>

bool SipStatus::disabled(const QString& yamaScopePath) {
    QFile file(yamaScopePath);
    if (!file.exists())
        return true; // no Yama: a process may read its user's other processes
    // A setting that exists but cannot be read counts as enabled.
    if (!file.open(QIODevice::ReadOnly))
        return false;
    bool ok = false;
    const int scope = QString::fromLatin1(file.readAll()).trimmed().toInt(&ok);
    // The text "0\n" gives true; "1" or text that is no number gives false.
    return ok && scope == 0;
}

QString SipStatus::statusLine(bool disabled) {
    return disabled ? QStringLiteral("System Integrity Protection status: disabled.")
                    : QStringLiteral("System Integrity Protection status: enabled.");
}

QString SipStatus::programPath() {
    const QString system = QStringLiteral("/usr/bin/csrutil");
    if (QFileInfo(system).isExecutable())
        return system;
    // applicationDirPath() needs an application object, so without one the system path is the
    // answer.
    if (!QCoreApplication::instance())
        return system;
    return QCoreApplication::applicationDirPath() + QStringLiteral("/csrutil");
}
