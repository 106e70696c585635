// The cells of the process table: the text of each column, 是/否, byte sizes, grey for a stopped process
// (but the selected-text colour in a selected row), the application name and icon (a bundle's own), and the
// search hits, which are painted only in the searched column.

#include <QDir>
#include <QFile>
#include <QFileIconProvider>
#include <QHeaderView>
#include <QImage>
#include <QPainter>

#include "../xpc/E2EService.h"
#include "AppCache.h"
#include "ProcCell.h"
#include "ProcIconCell.h"
#include "ProcTestSupport.h"
#include "TextCell.h"

using namespace proctest;

namespace {

ProcNode node(const std::shared_ptr<QXKProcess>& record,
              std::shared_ptr<const SearchModel> search = nullptr) {
    ProcNode n;
    n.updateFromAnother(*record);
    n.searchM = std::move(search);
    return n;
}

std::shared_ptr<const SearchModel> searchOn(const char* column, std::optional<std::string> word) {
    for (const auto& c : LocalProcManager::columns())
        if (c->name == column)
            return std::make_shared<const SearchModel>(SearchModel{c, std::move(word)});
    return std::make_shared<const SearchModel>(SearchModel{nullptr, std::move(word)});
}

} // namespace

TEST(ProcCells, EachColumnShowsItsText) {
    auto r = proc(312, 1, "syslogd", "root");
    r->setThreadnum(7);
    r->setSandBox(true);
    r->setRestricted(false);
    r->setMem_virtual(1023);
    r->setMem_resident(1024);
    r->setDiskio_bytesread(1048576);
    r->setDiskio_byteswritten(1536);
    const ProcNode n = node(r);
    const std::pair<const char*, const char*> cases[] = {
        {"pid", "312"},
        {"ppid", "1"},
        {"uname", "root"},
        {"path", "/usr/bin/syslogd"},
        {"threadnum", "7"},
        {"sandBox", "是"},
        {"restricted", "否"},
        {"mem_virtual", "1023byte"},
        {"mem_resident", "1.00k"},
        {"diskio_bytesread", "1.00M"},
        {"diskio_byteswritten", "1.50k"},
    };
    for (const auto& [column, text] : cases)
        EXPECT_EQ(ProcCell::refresh(n, QString::fromLatin1(column)).text, QString::fromUtf8(text)) << column;
    auto bare = std::make_shared<QXKProcess>();
    EXPECT_EQ(ProcCell::refresh(node(bare), QStringLiteral("path")).text, QString());
    EXPECT_EQ(ProcIconCell::refresh(node(bare), QStringLiteral("name"), true).displayName, QString());
    EXPECT_TRUE(ProcIconCell::refresh(node(bare), QStringLiteral("name"), true).image.isNull());
    bare->setShowName(std::string("kthreadd")); // a kernel thread: no program file
    EXPECT_EQ(ProcIconCell::refresh(node(bare), QStringLiteral("name"), true).displayName,
              QStringLiteral("kthreadd"));
    EXPECT_TRUE(ProcIconCell::refresh(node(bare), QStringLiteral("name"), true).image.isNull());
}

TEST(ProcCells, AStoppedProcessIsGreyInEveryColumnAndOnlyThen) {
    auto r = proc(5, 1, "sleep");
    r->setStat(4);
    const ProcNode stopped = node(r);
    r->setStat(2);
    const ProcNode running = node(r);
    for (const char* column : {"pid", "uname", "mem_resident", "sandBox"}) {
        EXPECT_EQ(ProcCell::refresh(stopped, QString::fromLatin1(column)).textColor, QColor(128, 128, 128));
        EXPECT_FALSE(ProcCell::refresh(running, QString::fromLatin1(column)).textColor.has_value());
    }
    EXPECT_EQ(ProcIconCell::refresh(stopped, QStringLiteral("name")).textColor, QColor(128, 128, 128));
    EXPECT_FALSE(ProcIconCell::refresh(running, QStringLiteral("name")).textColor.has_value());
}

TEST(ProcCells, TheSearchWordGoesOnlyToTheSearchedColumn) {
    auto r = proc(312, 1, "syslogd");
    struct Case {
        std::shared_ptr<const SearchModel> search;
        const char* cell;
        const char* want;
    };
    const Case cases[] = {
        {searchOn("pid", "12"), "pid", "12"},
        {searchOn("pid", "12"), "path", ""},
        {searchOn("pid", "12"), "name", ""},
        {searchOn("name", "sys"), "name", "sys"},
        {searchOn("name", "sys"), "pid", ""},
        {searchOn("pid", std::nullopt), "pid", ""}, // no word
        {searchOn("none", "12"), "pid", ""},        // no column
        {nullptr, "pid", ""},                       // no search at all
    };
    for (const Case& c : cases) {
        const ProcNode n = node(r, c.search);
        const QString cell = QString::fromLatin1(c.cell);
        const QString got = cell == QLatin1String("name") ? ProcIconCell::refresh(n, cell).searchString
                                                          : ProcCell::refresh(n, cell).searchString;
        EXPECT_EQ(got, QString::fromLatin1(c.want)) << c.cell;
    }
}

TEST(ProcCells, TheNameIsTheApplicationBundlesOrTheProgramsOwn) {
    const std::string dir = e2e::makeTempDir("proc-cells");
    const QString root = QString::fromStdString(dir);
    QDir().mkpath(root + "/Mail.app/Contents/MacOS");
    for (const QString& file : {root + "/Mail.app/Contents/MacOS/Mail", root + "/tool"}) {
        QFile f(file);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    }
    auto inBundle = proc(1, 0, "x");
    inBundle->setPath((root + "/Mail.app/Contents/MacOS/Mail").toStdString());
    auto plain = proc(2, 0, "y");
    plain->setPath((root + "/tool").toStdString());
    const auto bundleShown = ProcIconCell::refresh(node(inBundle), QStringLiteral("name"), true);
    EXPECT_EQ(bundleShown.displayName, QStringLiteral("Mail.app"));
    EXPECT_FALSE(bundleShown.image.isNull());
    EXPECT_EQ(ProcIconCell::refresh(node(plain), QStringLiteral("name"), true).displayName,
              QStringLiteral("tool"));
    QDir(root).removeRecursively();
}

// An application bundle's row shows the bundle's own icon (the file its information list names); a bundle
// without one shows an application's icon, never a folder's.
TEST(ProcCells, ABundlesRowShowsTheBundlesOwnIcon) {
    const std::string dir = e2e::makeTempDir("proc-cells-icon");
    const QString root = QString::fromStdString(dir);
    auto bundle = [&](const QString& name, bool withIcon) {
        const QString path = root + "/" + name + ".app";
        QDir().mkpath(path + "/Contents/MacOS");
        QDir().mkpath(path + "/Contents/Resources");
        QFile program(path + "/Contents/MacOS/" + name);
        EXPECT_TRUE(program.open(QIODevice::WriteOnly));
        QFile info(path + "/Contents/Info.plist");
        EXPECT_TRUE(info.open(QIODevice::WriteOnly));
        info.write("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                   "<key>CFBundleIconFile</key><string>Shown</string></dict></plist>\n");
        if (withIcon) {
            QImage red(32, 32, QImage::Format_ARGB32);
            red.fill(QColor(220, 20, 20));
            EXPECT_TRUE(red.save(path + "/Contents/Resources/Shown.png"));
        }
        return path + "/Contents/MacOS/" + name;
    };
    auto iconOf = [](const QString& program) {
        auto app = AppCache::shared().app(program);
        EXPECT_TRUE(app->waitComplete(std::chrono::seconds(10)));
        QApplication::processEvents();
        return app->icon().pixmap(16, 16).toImage();
    };
    const QImage own = iconOf(bundle(QStringLiteral("Painter"), true));
    ASSERT_FALSE(own.isNull());
    EXPECT_EQ(own.pixelColor(8, 8), QColor(220, 20, 20));
    const QImage plain = iconOf(bundle(QStringLiteral("Plain"), false));
    const QImage folder =
        QFileIconProvider().icon(QAbstractFileIconProvider::Folder).pixmap(16, 16).toImage();
    ASSERT_FALSE(plain.isNull());
    EXPECT_NE(plain.convertToFormat(QImage::Format_ARGB32), folder.convertToFormat(QImage::Format_ARGB32));
    QDir(root).removeRecursively();
}

// Painted: with the search on the pid column, the hit colour shows in the pid cells and nowhere else, and a
// search on another column takes it away from them.
TEST(ProcCells, HitsArePaintedOnlyInTheSearchedColumn) {
    TableFixture f({proc(12, 1, "a12"), proc(112, 1, "b12"), proc(120, 1, "c12")});
    f.table.showColumns = {"name", "pid", "path"};
    f.table.applyShowColumns();
    QHeaderView* header = f.outline()->header();
    auto hitColumns = [&] {
        QImage image(f.outline()->viewport()->size(), QImage::Format_ARGB32);
        image.fill(Qt::white);
        QPainter painter(&image);
        f.outline()->viewport()->render(&painter);
        painter.end();
        std::set<std::string> columns;
        const QRgb hit = TextCell::highlightColor().rgb();
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x)
                if (image.pixel(x, y) == hit) {
                    const int logical = header->logicalIndexAt(x);
                    if (logical >= 0)
                        columns.insert(ProcTreeController::columnAt(logical)->name);
                }
        return columns;
    };
    f.table.searchM = SearchModel{LocalProcManager::columns()[1], std::string("12")}; // pid
    rebuildNow(f.table);
    ASSERT_EQ(f.model()->rowCount(), 3);
    EXPECT_EQ(hitColumns(), (std::set<std::string>{"pid"}));
    f.table.searchM = SearchModel{LocalProcManager::columns()[4], std::string("12")}; // path
    rebuildNow(f.table);
    EXPECT_EQ(hitColumns(), (std::set<std::string>{"path"}));
    f.table.searchM.word = std::string();
    rebuildNow(f.table);
    EXPECT_EQ(hitColumns(), std::set<std::string>{});
}

// A selected row's text is drawn in the selected-text colour, also where the row's own colour is the grey
// of a stopped process: grey does not read on the selection.
TEST(ProcCells, ASelectedRowsTextIsInTheSelectedTextColour) {
    auto stopped = proc(5, 1, "sleeping-beauty");
    stopped->setStat(4);
    TableFixture f({stopped, proc(6, 1, "other")});
    rebuildNow(f.table);
    QXOutlineView* o = f.outline();
    const QModelIndex row = f.table.indexOf(f.table.treeNode(5));
    ASSERT_TRUE(row.isValid());
    // No current row: the style tints the current row of a focused view over its text. The outline takes its
    // first row as current when it gains the focus with rows in it, which depends on whether the window was
    // activated before or after the rows came.
    o->selectionModel()->clearCurrentIndex();
    // The pixels of the row in the colour (within `tolerance` in each channel: the text's edges blend).
    auto pixelsOf = [&](const QColor& colour, int tolerance = 0) {
        QImage image(o->viewport()->size(), QImage::Format_ARGB32);
        image.fill(Qt::white);
        QPainter painter(&image);
        o->viewport()->render(&painter);
        painter.end();
        const QRect rect = o->visualRect(row).united(o->visualRect(row.siblingAtColumn(1)));
        int n = 0;
        for (int y = rect.top(); y <= rect.bottom(); ++y)
            for (int x = 0; x < image.width(); ++x)
                n += std::abs(image.pixelColor(x, y).red() - colour.red()) <= tolerance &&
                     std::abs(image.pixelColor(x, y).green() - colour.green()) <= tolerance &&
                     std::abs(image.pixelColor(x, y).blue() - colour.blue()) <= tolerance;
        return n;
    };
    const QColor grey(128, 128, 128);
    EXPECT_GT(pixelsOf(grey), 0) << "a stopped process is grey while not selected";
    o->selectionModel()->setCurrentIndex(row,
                                         QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    QApplication::processEvents();
    const QColor selectedText = o->palette().color(QPalette::Normal, QPalette::HighlightedText);
    ASSERT_NE(selectedText, o->palette().color(QPalette::Normal, QPalette::Highlight));
    EXPECT_GT(pixelsOf(selectedText, 32), 0);
    EXPECT_EQ(pixelsOf(grey), 0);
}
