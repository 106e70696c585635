// The first run of an administrator without root: starts the installed app as the user nobody (whose group is
// the administrators' group of this run) on the virtual display, waits for the approval guide, runs the
// privileged step as root the way the guide's command does, and waits for the main window that the app opens
// once it sees the service running. Saves a screenshot of each for a person to look at.
//   shell_e2e_first_run <bundle> <home of the app's user> <png folder>
// The service's settings (socket and preferences folders, administrators' group, trusted bundle) come from
// the environment, which the app and the privileged step both inherit.

#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPixmap>
#include <QProcess>
#include <QScreen>
#include <QTest>

#include <signal.h>

#include <cstdio>

namespace {

constexpr const char* kIdentifier = "cn.morvane.Tarvex.TarvexEx";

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

// Waits until the screen's drawn share satisfies `wanted` in two pictures taken half a second apart (the
// window has settled), and saves the last one.
bool waitForScreen(const std::function<bool(double)>& wanted, const QString& png, int ms) {
    QScreen* screen = QGuiApplication::primaryScreen();
    double last = -1;
    const bool seen = QTest::qWaitFor(
        [&] {
            const double share = drawnShare(screen->grabWindow(0).toImage());
            const bool settled = wanted(share) && last >= 0 && std::abs(share - last) < 0.002;
            last = share;
            if (!settled)
                QTest::qWait(500);
            return settled;
        },
        ms);
    screen->grabWindow(0).toImage().save(png, "PNG");
    std::printf("%s: drawn share %.3f\n", qPrintable(png), last);
    return seen;
}

QString readText(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

} // namespace

int main(int argc, char** argv) {
    QGuiApplication app(argc, argv);
    if (argc != 4) {
        std::fprintf(stderr, "usage: shell_e2e_first_run <bundle> <home> <png folder>\n");
        return 2;
    }
    const QString bundle = QString::fromLocal8Bit(argv[1]);
    const QString home = QString::fromLocal8Bit(argv[2]);
    const QString out = QString::fromLocal8Bit(argv[3]);
    const QString stateDir = qEnvironmentVariable("TARVEX_PREFS_DIR") + QStringLiteral("/SystemExtensions");

    // The app, as nobody: its own home, temporary and configuration folders.
    QProcessEnvironment appEnv = QProcessEnvironment::systemEnvironment();
    appEnv.insert(QStringLiteral("HOME"), home);
    appEnv.insert(QStringLiteral("TARVEX_TMPDIR"), home);
    appEnv.insert(QStringLiteral("TARVEX_XDG_CONFIG"), home + QStringLiteral("/config"));
    appEnv.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    appEnv.remove(QStringLiteral("XDG_RUNTIME_DIR"));
    QProcess tarvex;
    tarvex.setProcessEnvironment(appEnv);
    tarvex.setProcessChannelMode(QProcess::ForwardedChannels);
    tarvex.start(QStringLiteral("setpriv"),
                 {QStringLiteral("--reuid=nobody"), QStringLiteral("--regid=nogroup"),
                  QStringLiteral("--init-groups"), QStringLiteral("--"),
                  bundle + QStringLiteral("/Contents/MacOS/Tarvex")});
    if (!tarvex.waitForStarted(10000)) {
        std::fprintf(stderr, "the app did not start\n");
        return 1;
    }

    // No service yet: the app asks for approval with its guide, a window that covers part of the screen.
    const bool guideShown =
        waitForScreen([](double share) { return share > 0.02 && share < 0.6; }, out + "/guide.png", 30000);

    // The administrator runs the guide's command: the privileged step installs and starts the service.
    QProcess helper;
    helper.setProcessChannelMode(QProcess::ForwardedChannels);
    helper.start(bundle + QStringLiteral("/Contents/MacOS/tarvex-sysext"), {QStringLiteral("activate")});
    const bool activated = helper.waitForFinished(30000) && helper.exitStatus() == QProcess::NormalExit &&
                           helper.exitCode() == 0;

    // The app sees the service running (it cannot read which program root's processes run) and opens its main
    // window, which covers the screen.
    const bool mainShown =
        waitForScreen([](double share) { return share > 0.9; }, out + "/main-window.png", 30000);
    // The app passed the service's check of its peer and registered as the app.
    const QString log = stateDir + QStringLiteral("/") + QLatin1String(kIdentifier) + QStringLiteral(".log");
    const bool registered =
        QTest::qWaitFor([&] { return readText(log).contains(QStringLiteral("\n1\n")); }, 10000);
    // What the administrator sees once the app is registered and has listed the processes.
    if (registered) {
        QTest::qWait(3000);
        QGuiApplication::primaryScreen()->grabWindow(0).toImage().save(out + "/main-window-registered.png", "PNG");
    }
    const bool refused = readText(log).contains(QStringLiteral("refused peer"));
    const bool appAlive = tarvex.state() == QProcess::Running;

    tarvex.terminate();
    const bool ended = tarvex.waitForFinished(10000);
    if (!ended)
        tarvex.kill();
    // The service this run started, by its recorded pid (the script stops whatever is left of the run).
    const auto record = QJsonDocument::fromJson(readText(stateDir + QStringLiteral("/") +
                                                         QLatin1String(kIdentifier) + QStringLiteral(".json"))
                                                    .toUtf8())
                            .object();
    const pid_t service = pid_t(record.value(QStringLiteral("pid")).toInteger(0));
    if (service > 0)
        ::kill(service, SIGTERM);

    std::printf(
        "guide shown: %s, privileged step: %s, main window shown: %s, registered: %s, peer refused: %s, "
        "app alive: %s, app ended: %s, service pid: %d\n",
        guideShown ? "yes" : "no", activated ? "done" : "failed", mainShown ? "yes" : "no",
        registered ? "yes" : "no", refused ? "yes" : "no", appAlive ? "yes" : "no", ended ? "yes" : "no",
        int(service));
    if (!registered || refused)
        std::printf("---- service log\n%s\n", qPrintable(readText(log)));
    return guideShown && activated && mainShown && registered && !refused && appAlive && ended && service > 0
               ? 0
               : 1;
}
