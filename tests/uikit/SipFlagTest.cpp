// The protection flag: the status program's output and exit status, the bundled program and the Yama scope it
// follows, and the flag worked out once across threads.

#include "Local.h"
#include "SipStatus.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

// The closing calls come in a fixed order: close() flushes the text to disk and the owner's
// execute bit is set last, so the returned path names a complete script that can be run at once.
QString writeScript(const QTemporaryDir& dir, const QString& name, const QString& body) {
    const QString path = dir.filePath(name);
    QFile file(path);
    file.open(QIODevice::WriteOnly);
    file.write(("#!/bin/sh\n" + body + "\n").toUtf8());
    file.close();
    file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    return path;
}

TEST(SipFlagTest, StatusProgramOutputAndExitStatusDecide) {
    QTemporaryDir dir;
    struct Case {
        const char* body;
        bool disabled;
    };
    // The first two rows print the same line and differ in the exit status alone, so the printed
    // words count only with exit status 0. Text that says neither word counts as not disabled.
    const Case cases[] = {
        {"echo 'System Integrity Protection status: disabled.'", true},
        {"echo 'System Integrity Protection status: disabled.'; exit 1", false},
        {"echo 'System Integrity Protection status: enabled.'", false},
        {"echo 'nothing to say'", false},
        {"echo 'System Integrity Protection status: disabled.' >&2", false}, // only standard output counts
    };
    int n = 0;
    for (const Case& c : cases) {
        const QString script = writeScript(dir, QStringLiteral("s%1").arg(n++), QString::fromLatin1(c.body));
        EXPECT_EQ(Local::checkSipDisabled(script), c.disabled) << c.body;
    }
    // A program that cannot be started gives false, the same answer as a failed one.
    EXPECT_FALSE(Local::checkSipDisabled(dir.filePath(QStringLiteral("missing"))));
}

TEST(SipFlagTest, BundledStatusProgramFollowsYama) {
    const QByteArray program = qgetenv("TARVEX_CSRUTIL");
    if (program.isEmpty())
        GTEST_SKIP() << "TARVEX_CSRUTIL not set";
    // The expected value is not fixed, because it depends on the machine's Yama scope: the
    // program's answer must match the one SipStatus works out directly.
    EXPECT_EQ(Local::checkSipDisabled(QString::fromLocal8Bit(program)), SipStatus::disabled());
}

TEST(SipFlagTest, YamaScopeTable) {
    QTemporaryDir dir;
    struct Case {
        const char* content; // nullptr: no file (no Yama)
        bool disabled;
    };
    // Of the contents tried, "0" alone counts as disabled; the unreadable "x" falls on the enabled
    // side, while an absent file counts as disabled.
    const Case cases[] = {{nullptr, true}, {"0\n", true},  {"1\n", false},
                          {"2\n", false},  {"3\n", false}, {"x", false}};
    int n = 0;
    for (const Case& c : cases) {
        const QString path = dir.filePath(QStringLiteral("scope%1").arg(n++));
        // The file object lives in this block alone, so its destructor has flushed and closed the
        // file before SipStatus reads it.
        if (c.content) {
            QFile file(path);
            file.open(QIODevice::WriteOnly);
            file.write(c.content);
        }
        EXPECT_EQ(SipStatus::disabled(path), c.disabled) << (c.content ? c.content : "(none)");
    }
    EXPECT_EQ(SipStatus::statusLine(true), QStringLiteral("System Integrity Protection status: disabled."));
    EXPECT_EQ(SipStatus::statusLine(false), QStringLiteral("System Integrity Protection status: enabled."));
}

TEST(SipFlagTest, FlagIsWorkedOutOnceAcrossThreads) {
    // Four threads add to the count at once, so it is atomic.
    std::atomic<int> trues{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&] { trues += Local::sipDisabled() ? 1 : 0; });
    for (auto& t : threads)
        t.join();
    // A count of 1 to 3 would mean that threads got different answers. The later call must agree
    // with them too.
    EXPECT_TRUE(trues == 0 || trues == 4);
    EXPECT_EQ(Local::sipDisabled(), trues == 4);
}

} // namespace
