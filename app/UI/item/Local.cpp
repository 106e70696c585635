/*
 * Finds out whether System Integrity Protection is off by running a status program and reading
 * what it prints, and holds the process-wide settings object. sipDisabled calls checkSipDisabled
 * once and keeps the answer, even a failed one.
 */
#include "Local.h"

#include "SipStatus.h"

#include <QProcess>

Local& Local::shared() {
    static Local instance; // made once, also when first reached from several threads
    return instance;
}

const NSEdgeInsets& Local::cellInsets() {
    static const NSEdgeInsets insets{0.0, 0.0, 0.0, 10.0};
    return insets;
}

bool Local::checkSipDisabled(const QString& program) {
    QProcess process;
    process.setProgram(program);
    process.setArguments({QStringLiteral("status")});
    process.setProcessChannelMode(QProcess::SeparateChannels);
    process.start(QIODevice::ReadOnly);
    // With -1 there is no time limit: the calling thread blocks until the program has started and
    // ended.
    if (!process.waitForStarted(-1))
        return false;
    process.closeWriteChannel();
    if (!process.waitForFinished(-1))
        return false;
    const QString output = QString::fromUtf8(process.readAllStandardOutput());
    return process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0 &&
           output.contains(QStringLiteral("System Integrity Protection status: disabled"));
}

bool Local::sipDisabled() {
    static const bool disabled = checkSipDisabled(SipStatus::programPath());
    return disabled;
}
