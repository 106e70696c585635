// Pictures of the device-tree and kernel-modules tabs for a person to look at, light and dark: the device
// tree of this machine with a device selected (its header and properties), the property outline with every
// kind of value, and the kernel-modules tab over a fixture with classes and over this machine.
//   ioreg_screens <folder>
// Run under Xvfb (QT_QPA_PLATFORM=xcb) by the test "ioreg_screens"; it works offscreen as well.

#include <QApplication>
#include <QDir>
#include <QMetaObject>
#include <QScrollBar>
#include <QStyleFactory>
#include <QTest>

#include <cstdio>

#include "../core/FixtureTree.h"
#include "../uikit/DarkPalette.h"
#include "IORPropertyController.h"
#include "IORegTestSupport.h"
#include "IORegViewController.h"
#include "KextBundleClassesController.h"
#include "KextListController.h"
#include "KextSplitController.h"
#include "SystemAppearance.h"
#include "dispatch/Queue.h"
#include "foundation/Settings.h"

namespace {

// The target folder is set once in main, before the first picture is taken; save builds every path
// from it.
QString gOut;
// Counts pictures that could not be written. The run goes on after such a failure, and main turns
// a count above zero into exit status 1.
int gFailures = 0;

void save(QWidget* widget, const QString& name) {
    widget->show();
    widget->raise();
    // The wait runs the event loop, so layout, painting and work queued through the main driver
    // get their turn before the widget is grabbed.
    QTest::qWait(300);
    const QString path = QDir(gOut).filePath(name + QStringLiteral(".png"));
    if (!widget->grab().save(path)) {
        std::fprintf(stderr, "could not save %s\n", qPrintable(path));
        ++gFailures;
        return;
    }
    std::printf("%s\n", qPrintable(path));
}

// Called before the pages of an appearance are built. The override and the palette must change
// together, or the parts that follow one of them would be drawn for the other appearance.
void setAppearance(bool dark) {
    SystemAppearance::setDarkOverride(dark);
    // The factory hands over ownership of the style; this instance only lends its standard palette
    // and is freed on return.
    const std::unique_ptr<QStyle> fusion(QStyleFactory::create(QStringLiteral("Fusion")));
    QApplication::setPalette(dark ? testui::darkPalette() : fusion->standardPalette());
}

// The first device of this machine that lies three levels down (a device on a bus of a host), expanded and
// selected.
void selectADevice(IORegTreeController* tree) {
    QTreeView* outline = tree->outlineView;
    QAbstractItemModel* model = tree->treeController;
    QModelIndex at = model->index(0, 0);
    outline->expand(at);
    // Levels 0 and 1 take the first row that has children, so the descent can go on; level 2 takes
    // the first row whether it has children or not. When no row fits, the loop ends early and the
    // deepest row reached is the one selected.
    for (int level = 0; level < 3; ++level) {
        QModelIndex next;
        for (int r = 0; r < model->rowCount(at) && !next.isValid(); ++r)
            if (model->rowCount(model->index(r, 0, at)) > 0 || level == 2)
                next = model->index(r, 0, at);
        if (!next.isValid())
            break;
        // Each row passed is expanded, so that the row selected in the end is visible in the
        // picture.
        outline->expand(next);
        at = next;
    }
    outline->selectionModel()->setCurrentIndex(at, QItemSelectionModel::ClearAndSelect);
    QTest::qWait(100);
}

// Takes two pictures of one page: first the tree with a device selected, then the same page with
// its property rows replaced by made-up values.
void deviceTree(bool dark) {
    IORegViewController page;
    page.view()->resize(1280, 760);
    page.view()->show();
    QTest::qWait(300);
    if (page.tree)
        selectADevice(page.tree);
    save(page.view(), dark ? QStringLiteral("ioreg_dark") : QStringLiteral("ioreg_light"));

    // Every kind of value in the property outline.
    IORPropertyController* properties = nullptr;
    // Searches the controllers below the page by type, with a stack instead of recursion, and
    // stops at the first property controller. Without one, the second picture is left out.
    std::vector<ViewController*> stack{&page};
    while (!stack.empty() && !properties) {
        ViewController* c = stack.back();
        stack.pop_back();
        properties = qobject_cast<IORPropertyController*>(c);
        for (ViewController* child : c->childViewControllers())
            stack.push_back(child);
    }
    if (properties) {
        // The length is given because the eighth byte is zero: built from the literal alone, the
        // string would end after seven bytes. The halves of 8 bytes below rely on all 16 being
        // there.
        const std::string bytes("\x7f\x45\x4c\x46\x02\x01\x01\x00\xff\xfe\x10\x20\x30\x40\x50\x60", 16);
        // The 29 bytes of "compatible" are two zero-terminated texts in one value: 12 characters
        // and a zero, then 15 characters and a zero (13 + 16).
        properties->setContents(IORPropertyController::nodes(ns::Value::Dict{
            {"IOClass", ns::Value("virtio_net")},
            {"IOProviderClass", ns::Value("virtio")},
            {"IOMatchCategory", ns::Value("IODefaultMatchCategory")},
            {"IOPowerManagement", ns::Value(ns::Value::Dict{{"CurrentPowerState", ns::Value(int64_t(2))},
                                                            {"DevicePowerState", ns::Value(int64_t(2))},
                                                            {"MaxPowerState", ns::Value(int64_t(2))}})},
            {"IOInterruptSpecifiers", ns::Value(ns::Value::Array{ns::Value::data(bytes.data(), 8),
                                                                 ns::Value::data(bytes.data() + 8, 8)})},
            {"compatible", ns::Value::data("pci1af4,1000\0pciclass,020000\0", 29)},
            {"built-in", ns::Value(true)},
            {"acpi-path", ns::Value("IOACPIPlane:/_SB/PCI0@0/S10@30000 (a long text that wraps over more than one "
                                    "line of the value column, and the row grows by whole row pitches)")},
            {"ratio", ns::Value(2.75)},
            {"raw", ns::Value::data(bytes.data(), bytes.size())},
        }));
        // Nested dictionaries and arrays show their entries only when expanded.
        properties->outlineView->expandAll();
        save(page.view(), dark ? QStringLiteral("ioreg_properties_dark") : QStringLiteral("ioreg_properties_light"));
    }
}

void kextPage(bool dark, bool fixture) {
    FixtureTree t;
    // Saved whether or not the fixture is used, so the restoring at the end holds for both cases.
    std::string savedSys = ns::Settings::shared().sysRoot(), savedProc = ns::Settings::shared().procRoot();
    if (fixture) {
        t.file("proc/modules", "bridge 290816 0 - Live 0xffffffffc0a00000\n"
                               "stp 16384 1 bridge, Live 0xffffffffc0900000\n"
                               "llc 16384 2 bridge,stp, Live 0xffffffffc0800000\n"
                               "e1000 155648 0 - Live 0xffffffffc0700000\n");
        const std::string id("\x1b\x7e\x3a\x90\x55\x21\x4c\x0d\x9e\x61\x20\x33\x6a\x5f\x10\x8c\x44\x02\x91\xee", 20);
        std::string note;
        // Appends the four bytes of a number in the machine's own byte order, as an ELF note
        // header has them.
        auto word = [&note](uint32_t v) { note.append(reinterpret_cast<const char*>(&v), 4); };
        // The note starts with the name's length (4, with its zero), the length of the id (20) and
        // the type 3, a GNU build id. With the name and the id the file has 12 + 4 + 20 = 36
        // bytes. Changing the id's length means changing the second word too.
        word(4);
        word(20);
        word(3);
        note.append("GNU\0", 4);
        note += id;
        t.file("sys/module/e1000/notes/.note.gnu.build-id", note);
        t.file("sys/module/e1000/version", "7.3.21-k8-NAPI\n");
        // Link targets are relative to the folder that holds the link: three steps up from
        // sys/module/e1000/drivers is sys, so this one leads to sys/bus/pci/drivers/e1000.
        t.link("sys/module/e1000/drivers/pci:e1000", "../../../bus/pci/drivers/e1000");
        t.link("sys/bus/pci/drivers/e1000/module", "../../../../module/e1000");
        t.link("sys/bus/pci/drivers/e1000/0000:00:03.0", "../../../../devices/pci0000:00/0000:00:03.0");
        t.link("sys/module/bridge/drivers/net:bridge", "../../../bus/net/drivers/bridge");
        t.dir("sys/bus/net/drivers/bridge");
        t.dir("sys/module/kernel/parameters");
        // Like "kernel", ext4 has a folder here but no line in proc/modules.
        t.file("sys/module/ext4/version", "1.0\n");
        ns::Settings::shared().setSysRoot(t.path("sys"));
        ns::Settings::shared().setProcRoot(t.path("proc"));
    }
    {
        // The inner block destroys the page before the roots are put back, so it lives wholly on
        // the roots it was opened with.
        KextSplitController page;
        page.view()->resize(1280, 760);
        page.view()->show();
        if (page.list)
            page.list->viewWillAppear();
        QTest::qWait(200);
        // The row is found by its text, since its position depends on the list's sorting. e1000 is
        // the module with a driver and a device in the fixture, which gives the classes pane
        // something to show.
        if (fixture && page.list) {
            QAbstractItemModel* model = page.list->tableView->model();
            for (int r = 0; r < model->rowCount(); ++r)
                if (model->index(r, 0).data().toString() == QLatin1String("e1000"))
                    page.list->tableView->selectRow(r);
        }
        const QString name = QStringLiteral("kext_%1_%2").arg(fixture ? "fixture" : "machine", dark ? "dark" : "light");
        save(page.view(), name);
        // The columns on the right: identifiers, addresses, sizes and dependencies.
        if (fixture && page.list) {
            page.list->tableView->horizontalScrollBar()->setValue(page.list->tableView->horizontalScrollBar()->maximum());
            save(page.view(), name + QStringLiteral("_right"));
        }
    }
    ns::Settings::shared().setSysRoot(savedSys);
    ns::Settings::shared().setProcRoot(savedProc);
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <folder>\n", argv[0]);
        return 2;
    }
    QApplication app(argc, argv);
    // Work for the main queue is posted to the event loop, so it runs only while events are
    // processed, here during the waits.
    dispatch::setMainDriver([](dispatch::Work work) {
        QMetaObject::invokeMethod(
            qApp, [work = std::move(work)] { work(); }, Qt::QueuedConnection);
    });
    gOut = QString::fromLocal8Bit(argv[1]);
    QDir().mkpath(gOut);
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    for (bool dark : {false, true}) {
        setAppearance(dark);
        deviceTree(dark);
        kextPage(dark, true);
        kextPage(dark, false);
    }
    // Status 1 means that at least one picture is lacking; 2 is kept for a missing folder
    // argument.
    return gFailures ? 1 : 0;
}
