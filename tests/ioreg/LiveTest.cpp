// The device tree of this machine: every device folder (a folder of /sys/devices with a uevent file) is an
// entry; and, as root, a veth pair made in a network namespace of the test's own appears in the tree and
// goes when it is deleted, and a bridge renamed there moves to its new name (checked by this program run
// inside the namespace, see main.cpp).

#include <unistd.h>

#include <filesystem>

#include "IORegTestSupport.h"
#include "iokit/IOKit.h"

using namespace ioregtest;

namespace {

size_t ueventFiles(const std::string& root) {
    size_t n = 0;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(
             root, std::filesystem::directory_options::skip_permission_denied, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
        if (it->path().filename() == "uevent" && it->is_regular_file(ec))
            ++n;
    return n;
}

size_t deviceRows(const QAbstractItemModel* model, const QModelIndex& parent = QModelIndex()) {
    size_t n = 0;
    for (int r = 0; r < model->rowCount(parent); ++r) {
        const QModelIndex i = model->index(r, 0, parent);
        const IONode* node = IORegTreeController::TreeController::nodeOf(i);
        if (::access((iokit::entryPath(node->entry()) + "/uevent").c_str(), F_OK) == 0)
            ++n;
        n += deviceRows(model, i);
    }
    return n;
}

int run(const std::string& cmd) {
    return std::system(cmd.c_str());
}

} // namespace

TEST(Live, EveryDeviceFolderOfThisMachineIsAnEntry) {
    if (::access("/sys/devices", R_OK) != 0)
        GTEST_SKIP() << "no /sys/devices";
    // The machine's devices may come and go meanwhile (another program's mount adds a device): a
    // count that changed while the tree was built is taken again.
    size_t before = 0, rows = 0, after = 0;
    for (int attempt = 0; attempt < 10; ++attempt) {
        before = ueventFiles("/sys/devices");
        IORegTreeController tree;
        tree.view();
        rows = deviceRows(tree.treeController);
        after = ueventFiles("/sys/devices");
        if (before == after && rows == after)
            break;
    }
    EXPECT_GT(after, 0u);
    EXPECT_EQ(before, after) << "the machine's devices never stood still";
    EXPECT_EQ(rows, after);
}

namespace {

// Runs this program with `mode` inside a network namespace made for it and removed after; its exit status.
int inOwnNetworkNamespace(const std::string& mode) {
    const std::string ns = "tarvex-ioreg-" + std::to_string(::getpid());
    if (run("ip netns add " + ns) != 0)
        return -1;
    char self[PATH_MAX] = {0};
    if (::readlink("/proc/self/exe", self, sizeof self - 1) <= 0) {
        run("ip netns del " + ns);
        return -1;
    }
    const int rc = run("ip netns exec " + ns + " '" + std::string(self) + "' " + mode);
    EXPECT_EQ(run("ip netns del " + ns), 0);
    return rc;
}

} // namespace

TEST(Live, AVethPairInANetworkNamespaceOfItsOwnComesAndGoes) {
    if (::geteuid() != 0 || run("command -v ip >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "needs root and ip";
    EXPECT_EQ(inOwnNetworkNamespace("--netns-child"), 0)
        << "the check inside the namespace failed (see its output)";
}

TEST(Live, ABridgeRenamedInANetworkNamespaceOfItsOwnMovesToItsNewName) {
    if (::geteuid() != 0 || run("command -v ip >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "needs root and ip";
    EXPECT_EQ(inOwnNetworkNamespace("--netns-rename-child"), 0)
        << "the check inside the namespace failed (see its output)";
}
