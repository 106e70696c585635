// Starts the installed app on the virtual display, waits for the service it activates and for its main
// window, and saves a screenshot of the screen for a person to look at. The service's preferences folder is
// the one the environment names (TARVEX_PREFS_DIR), as for the app and the service.
//   shell_e2e_screenshot <app program> <png path>

#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QProcess>
#include <QScreen>
#include <QTest>

#include <cstdio>

#include <QJsonDocument>
#include <QJsonObject>

#include <signal.h>

#include "foundation/Settings.h"

namespace {

// The pid of the running service that the record in the preferences folder names; 0 when there is none.
pid_t recordedService(const QString& record) {
    QFile f(record);
    if (!f.open(QIODevice::ReadOnly))
        return 0;
    const pid_t pid =
        pid_t(QJsonDocument::fromJson(f.readAll()).object().value(QStringLiteral("pid")).toInteger(0));
    return pid > 1 && ::kill(pid, 0) == 0 ? pid : 0;
}

// The share of pixels that are not the empty display's black.
double drawnShare(const QImage& image) {
    if (image.isNull())
        return 0;
    qint64 drawn = 0;
    for (int y = 0; y < image.height(); y += 4)
        for (int x = 0; x < image.width(); x += 4)
            if ((image.pixel(x, y) & 0xFFFFFF) != 0)
                ++drawn;
    return double(drawn) / (double((image.width() + 3) / 4) * double((image.height() + 3) / 4));
}

} // namespace

int main(int argc, char** argv) {
    QGuiApplication app(argc, argv);
    if (argc != 3) {
        std::fprintf(stderr, "usage: shell_e2e_screenshot <app program> <png path>\n");
        return 2;
    }
    QProcess tarvex;
    tarvex.setProcessChannelMode(QProcess::ForwardedChannels);
    tarvex.start(QString::fromLocal8Bit(argv[1]), {});
    if (!tarvex.waitForStarted(10000)) {
        std::fprintf(stderr, "the app did not start\n");
        return 1;
    }
    const QString prefs = QString::fromStdString(ns::Settings::shared().prefsDir());
    // Activated: recorded as installed and running.
    const QString record = prefs + QStringLiteral("/SystemExtensions/cn.morvane.Tarvex.TarvexEx.json");
    const bool serviceUp = QTest::qWaitFor([&] { return recordedService(record) > 0; }, 30000);
    QScreen* screen = QGuiApplication::primaryScreen();
    QImage shot;
    const bool windowUp = QTest::qWaitFor(
        [&] {
            shot = screen->grabWindow(0).toImage();
            return drawnShare(shot) > 0.9;
        },
        30000);
    // Let the pages settle, then take the picture.
    QTest::qWait(1500);
    shot = screen->grabWindow(0).toImage();
    const bool saved = shot.save(QString::fromLocal8Bit(argv[2]), "PNG");
    const bool appAlive = tarvex.state() == QProcess::Running;
    // Ending the app runs its clean-up: the content filter is switched off again.
    tarvex.terminate();
    const bool ended = tarvex.waitForFinished(10000);
    if (!ended)
        tarvex.kill();
    QFile filter(prefs + QStringLiteral("/content-filter.json"));
    const bool filterOff =
        filter.open(QIODevice::ReadOnly) && filter.readAll().contains("\"enabled\": false");
    const bool serviceLeftRunning = recordedService(record) > 0;
    std::printf("service running: %s, main window shown: %s, app alive: %s, screenshot: %s, app ended: %s, "
                "filter off after quit: %s, service left running: %s\n",
                serviceUp ? "yes" : "no", windowUp ? "yes" : "no", appAlive ? "yes" : "no",
                saved ? argv[2] : "not saved", ended ? "yes" : "no", filterOff ? "yes" : "no",
                serviceLeftRunning ? "yes" : "no");
    return serviceUp && windowUp && appAlive && saved && ended && filterOff && serviceLeftRunning ? 0 : 1;
}
