// tarvex-sysext: the privileged step of the app, run as root (through pkexec or by an administrator).
//   tarvex-sysext activate            installs and starts the service of the bundle this program lies in
//   tarvex-sysext filter-prefs TEXT   stores the content filter's preferences (a validated document)
// Neither takes a path: the bundle is the helper's own, the preferences file is the fixed one.

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "networkextension/FilterManager.h"
#include "systemextensions/SystemExtensionManager.h"

namespace {
constexpr const char* kIdentifier = "cn.morvane.Tarvex.TarvexEx";

int usage() {
    std::fprintf(stderr, "usage: tarvex-sysext activate | filter-prefs TEXT\n");
    return 2;
}
} // namespace

int main(int argc, char** argv) {
    if (argc < 2)
        return usage();
    if (::geteuid() != 0) {
        std::fprintf(stderr, "tarvex-sysext: must run as root\n");
        return 1;
    }
    const std::string command = argv[1];
    if (command == "activate" && argc == 2) {
        auto& manager = sysext::SystemExtensionManager::sharedManager();
        const auto env = manager.environment();
        auto ext = sysext::SystemExtensionManager::readExtension(
            sysext::SystemExtensionManager::extensionPathInBundle(env.bundlePath, kIdentifier));
        if (!ext || ext->bundleIdentifier != kIdentifier) {
            std::fprintf(stderr, "tarvex-sysext: no service in the bundle %s\n", env.bundlePath.c_str());
            return 1;
        }
        if (auto error = sysext::SystemExtensionManager::installAndStart(env, *ext)) {
            std::fprintf(stderr, "tarvex-sysext: %s\n", error->localizedDescription().c_str());
            return 1;
        }
        return 0;
    }
    if (command == "filter-prefs" && argc == 3) {
        auto prefs = ne::FilterPreferences::fromText(argv[2]);
        if (!prefs) {
            std::fprintf(stderr, "tarvex-sysext: not a valid preferences document\n");
            return 1;
        }
        if (auto error = ne::FilterManager::writePreferences(ne::FilterManager::preferencesPath(), *prefs)) {
            std::fprintf(stderr, "tarvex-sysext: %s\n", error->localizedDescription().c_str());
            return 1;
        }
        return 0;
    }
    return usage();
}
