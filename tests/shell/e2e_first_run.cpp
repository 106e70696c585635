// The first run of an administrator without root: starts the installed app as the user nobody (whose group is
// the administrators' group of this run) on the virtual display, waits for the approval guide, runs the
// privileged step as root the way the guide's command does, and waits for the main window that the app opens
// once it sees the service running. Then clicks through the six pages, and does so once more after starting
// the app again with a dark colour scheme in its user's preferences. Saves a screenshot of each for a person
// to look at.
//   shell_e2e_first_run <bundle> <home of the app's user> <png folder>
// The service's settings (socket and preferences folders, administrators' group, trusted bundle) come from
// the environment, which the app and the privileged step both inherit.

#include <QDir>
#include <QElapsedTimer>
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
#include <iterator>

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

QImage grabScreen() {
    return QGuiApplication::primaryScreen()->grabWindow(0).toImage();
}

// The share of sampled pixels in which two pictures of the screen differ.
double changedShare(const QImage& a, const QImage& b) {
    if (a.size() != b.size())
        return 1;
    qint64 changed = 0;
    qint64 sampled = 0;
    for (int y = 0; y < a.height(); y += 2)
        for (int x = 0; x < a.width(); x += 2, ++sampled)
            if (a.pixel(x, y) != b.pixel(x, y))
                ++changed;
    return sampled ? double(changed) / double(sampled) : 0;
}

// The six pages, in the order of the tab bar's buttons.
constexpr const char* kPages[] = {"proc", "actions", "net", "launchd", "ioreg", "kext"};

// Presses the tab button of a page in the main window (titled "Tarvex"): the bar is 96 points wide at the
// window's left, its buttons 80 points high from 40 points below the window's top.
bool clickTab(int index) {
    const int x = 48;
    const int y = 40 + 80 * index + 40;
    return QProcess::execute(QStringLiteral("xdotool"),
                             {QStringLiteral("search"), QStringLiteral("--onlyvisible"),
                              QStringLiteral("--name"), QStringLiteral("^Tarvex$"),
                              QStringLiteral("mousemove"), QStringLiteral("--window"), QStringLiteral("%1"),
                              QString::number(x), QString::number(y), QStringLiteral("click"),
                              QStringLiteral("1")}) == 0;
}

// Shows each page in turn and saves its picture as page-<name><suffix>.png once the page has loaded what it
// lists: its picture has held still (bar a blinking text cursor) for a second, or after a bound of eight
// seconds. Returns the pages that did not show (a picture that stayed that of the page before).
QStringList visitPages(const QString& out, const QString& suffix) {
    QStringList notShown;
    QImage previous = grabScreen();
    for (int i = 0; i < int(std::size(kPages)); ++i) {
        const QString name = QLatin1String(kPages[i]);
        if (!clickTab(i)) {
            notShown << name;
            continue;
        }
        QElapsedTimer clock;
        clock.start();
        QImage shot = grabScreen();
        qint64 stillSince = 0;
        while (clock.elapsed() < 8000) {
            QTest::qWait(250);
            QImage next = grabScreen();
            if (changedShare(shot, next) > 0.001)
                stillSince = clock.elapsed();
            shot = std::move(next);
            if (clock.elapsed() - stillSince >= 1000)
                break;
        }
        // The first page is the one the window opens with; every other one must replace the page before.
        const bool shown = i == 0 || changedShare(previous, shot) > 0.01;
        if (!shown)
            notShown << name;
        const QString png = out + QStringLiteral("/page-") + name + suffix + QStringLiteral(".png");
        shot.save(png, "PNG");
        std::printf("%s: %s in %.1f s\n", qPrintable(png), shown ? "shown" : "NOT SHOWN",
                    double(clock.elapsed()) / 1000.0);
        previous = shot;
    }
    return notShown;
}

// A colour scheme of the KDE kind, dark, which Qt takes for the application's palette when the session says
// it is KDE's: the app's user's own preference, for the app's second start.
bool writeDarkScheme(const QString& configDir) {
    if (!QDir().mkpath(configDir))
        return false;
    QFile f(configDir + QStringLiteral("/kdeglobals"));
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    const char* groups[][3] = {
        // group, background, text
        {"Window", "49,54,59", "239,240,241"},  {"View", "35,38,41", "239,240,241"},
        {"Button", "49,54,59", "239,240,241"},  {"Selection", "61,174,233", "252,252,252"},
        {"Tooltip", "49,54,59", "239,240,241"}, {"Complementary", "42,46,50", "239,240,241"},
        {"Header", "49,54,59", "239,240,241"},
    };
    QByteArray text;
    for (const auto& g : groups)
        text += QByteArray("[Colors:") + g[0] + "]\nBackgroundNormal=" + g[1] +
                "\nBackgroundAlternate=" + g[1] + "\nForegroundNormal=" + g[2] +
                "\nForegroundInactive=161,169,177\nForegroundLink=29,153,243\n"
                "ForegroundVisited=155,89,182\nDecorationFocus=61,174,233\nDecorationHover=61,174,233\n\n";
    return f.write(text) == text.size();
}

// Starts the installed app as nobody with its own home, temporary and configuration folders.
bool startApp(QProcess& tarvex, const QString& bundle, const QString& home, bool dark) {
    QProcessEnvironment appEnv = QProcessEnvironment::systemEnvironment();
    appEnv.insert(QStringLiteral("HOME"), home);
    appEnv.insert(QStringLiteral("TARVEX_TMPDIR"), home);
    appEnv.insert(QStringLiteral("TARVEX_XDG_CONFIG"), home + QStringLiteral("/config"));
    appEnv.insert(QStringLiteral("XDG_CONFIG_HOME"), home + QStringLiteral("/.config"));
    appEnv.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    appEnv.remove(QStringLiteral("XDG_RUNTIME_DIR"));
    appEnv.remove(QStringLiteral("KDEHOME"));
    appEnv.remove(QStringLiteral("KDEDIRS"));
    if (dark) {
        appEnv.insert(QStringLiteral("XDG_CURRENT_DESKTOP"), QStringLiteral("KDE"));
        appEnv.insert(QStringLiteral("KDE_SESSION_VERSION"), QStringLiteral("5"));
        // No session bus here to hear changes of the scheme on: that is fine for this run.
        appEnv.insert(QStringLiteral("QT_LOGGING_RULES"), QStringLiteral("qt.qpa.theme.dbus=false"));
    } else {
        appEnv.remove(QStringLiteral("XDG_CURRENT_DESKTOP"));
        appEnv.remove(QStringLiteral("KDE_SESSION_VERSION"));
    }
    tarvex.setProcessEnvironment(appEnv);
    tarvex.setProcessChannelMode(QProcess::ForwardedChannels);
    tarvex.start(QStringLiteral("setpriv"),
                 {QStringLiteral("--reuid=nobody"), QStringLiteral("--regid=nogroup"),
                  QStringLiteral("--init-groups"), QStringLiteral("--"),
                  bundle + QStringLiteral("/Contents/MacOS/Tarvex")});
    return tarvex.waitForStarted(10000);
}

// Ends the app the way the session's end does; true when it ended in time and cleanly (a crash while
// quitting ends it by a signal or an abort).
bool endApp(QProcess& tarvex) {
    tarvex.terminate();
    const bool ended = tarvex.waitForFinished(10000);
    if (!ended) {
        tarvex.kill();
        tarvex.waitForFinished(5000);
        return false;
    }
    if (tarvex.exitStatus() != QProcess::NormalExit || tarvex.exitCode() != 0) {
        std::fprintf(stderr, "the app did not end cleanly: %s %d\n",
                     tarvex.exitStatus() == QProcess::NormalExit ? "exit code" : "crashed, signal or code",
                     tarvex.exitCode());
        return false;
    }
    return true;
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

    // The app, as nobody.
    QProcess tarvex;
    if (!startApp(tarvex, bundle, home, false)) {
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
        QGuiApplication::primaryScreen()->grabWindow(0).toImage().save(out + "/main-window-registered.png",
                                                                       "PNG");
    }
    // Every page, as the administrator clicks through them.
    QStringList notShown = registered ? visitPages(out, QString()) : QStringList{QStringLiteral("all")};
    const bool appAlive = tarvex.state() == QProcess::Running;
    bool ended = endApp(tarvex);

    // Once more in the dark: the app's user prefers a dark colour scheme, and the app starts again.
    bool darkShown = false;
    bool darkAlive = false;
    if (registered && writeDarkScheme(home + QStringLiteral("/.config")) &&
        QProcess::execute(QStringLiteral("chown"), {QStringLiteral("-R"), QStringLiteral("nobody:nogroup"),
                                                    home + QStringLiteral("/.config")}) == 0 &&
        startApp(tarvex, bundle, home, true)) {
        darkShown =
            waitForScreen([](double share) { return share > 0.9; }, out + "/main-window-dark.png", 30000);
        if (darkShown)
            for (const QString& page : visitPages(out, QStringLiteral("-dark")))
                notShown << page + QStringLiteral(" (dark)");
        darkAlive = tarvex.state() == QProcess::Running;
        ended = endApp(tarvex) && ended;
    }
    const bool refused = readText(log).contains(QStringLiteral("refused peer"));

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
        "app alive: %s, pages not shown: %s, dark window shown: %s, dark app alive: %s, app ended cleanly: %s, "
        "service pid: %d\n",
        guideShown ? "yes" : "no", activated ? "done" : "failed", mainShown ? "yes" : "no",
        registered ? "yes" : "no", refused ? "yes" : "no", appAlive ? "yes" : "no",
        notShown.isEmpty() ? "none" : qPrintable(notShown.join(QStringLiteral(", "))),
        darkShown ? "yes" : "no", darkAlive ? "yes" : "no", ended ? "yes" : "no", int(service));
    if (!registered || refused)
        std::printf("---- service log\n%s\n", qPrintable(readText(log)));
    return guideShown && activated && mainShown && registered && !refused && appAlive && notShown.isEmpty() &&
                   darkShown && darkAlive && ended && service > 0
               ? 0
               : 1;
}
