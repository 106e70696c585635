// The inventory screens' tests. Every folder they touch is a private one of this run; the end-to-end
// tests re-run this program from a root-owned bundle (see E2EService) and start the real service.

#include <QApplication>
#include <QMetaObject>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "../xpc/E2EService.h"
#include "foundation/Settings.h"
#include "dispatch/Queue.h"

#include "../core/SocketKindsChild.h"
#include "InventoryTest.h"
#include "LaunchdScenes.h"
#include "NetScenes.h"

int netChildMain(int argc, char** argv);

namespace inventory {
std::string gRun;
}

int main(int argc, char** argv) {
    if (argc > 1 && std::string(argv[1]) == "--net-child")
        return netChildMain(argc, argv);
    if (argc > 1 && std::string(argv[1]) == "--socket-kinds-child")
        sockettest::socketKindsChild(1);
    const int prepared = e2e::prepare(argc, argv);
    if (prepared >= 0)
        return prepared;
    inventory::gRun = e2e::makeTempDir("inventory");
    auto& settings = ns::Settings::shared();
    settings.setSocketDir(inventory::gRun + "/sock");
    settings.setXdgConfigHome(inventory::gRun + "/config");
    settings.setPrefsDir(inventory::gRun + "/prefs");
    // The system's startup-item folders (/etc/xdg/autostart for the login items) are the run's own too.
    settings.setLaunchdRoot(inventory::gRun + "/startup");
    mkdir((inventory::gRun + "/tmp").c_str(), 0700);
    settings.setTmpRoot(inventory::gRun + "/tmp");
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    dispatch::setMainDriver([](dispatch::Work work) {
        QMetaObject::invokeMethod(
            qApp, [work = std::move(work)] { work(); }, Qt::QueuedConnection);
    });
    registerNetScenes();
    registerLaunchdScenes();
    ::testing::InitGoogleTest(&argc, argv);
    const int result = RUN_ALL_TESTS();
    inventory::removeTree(inventory::gRun);
    // The app's client, when a test made it, lives for the whole run and keeps reconnecting; like the
    // app, the tests end without running static destructors under its feet.
    std::fflush(nullptr);
    _exit(result);
}
