// Renders the UI kit's widgets to PNG files, for a person to look at:
//   uikit_gallery <folder>
#include "IconCell.h"
#include "IconCellDelegate.h"
#include "KEPLabel.h"
#include "MenuComboBox.h"
#include "QXOutlineView.h"
#include "QXSearchFeild.h"
#include "QXTableView.h"
#include "SystemAppearance.h"
#include "TableColumnHeaderCell.h"
#include "TableHeaderView.h"
#include "TextCell.h"
#include "TextCellDelegate.h"
#include "ViewAppearance.h"

#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QStandardItemModel>
#include <QVBoxLayout>

#include <cstdio>
#include <utility>

namespace {
// The target folder is set once in main, before the first picture is saved.
QString gOut;

// The widget is shown and the event loop run before the grab, so that pending layout and style
// changes are in the picture. save() can be called again for the same widget under another name,
// and the printed path tells where to look.
void save(QWidget* widget, const char* name) {
    widget->show();
    QApplication::processEvents();
    const QString path = QDir(gOut).filePath(QString::fromLatin1(name) + QStringLiteral(".png"));
    widget->grab().save(path);
    std::printf("%s\n", path.toUtf8().constData());
}

// The parent owns the model and the model owns its items, so callers free nothing. PIDs are stored
// as text and a sort on that column compares them as text, which puts 97 after 512.
QStandardItemModel* processModel(QObject* parent) {
    auto* model = new QStandardItemModel(0, 3, parent);
    model->setHorizontalHeaderLabels(
        {QStringLiteral("进程名"), QStringLiteral("PID"), QStringLiteral("路径")});
    // Three rows hold "kernel" in one or more columns, in lower case or with a capital K, while
    // launchd and syslogd have none. This gives a search highlight both hits and misses to show.
    const char* rows[][3] = {
        {"launchd", "1", "/sbin/launchd"},
        {"kernel_task", "0", "(kernel)"},
        {"WindowServer", "163",
         "/System/Library/PrivateFrameworks/SkyLight.framework/Resources/WindowServer"},
        {"Kernel Helper", "512", "/Applications/Kernel Helper.app/Contents/MacOS/Kernel Helper"},
        {"syslogd", "97", "/usr/sbin/syslogd"}};
    for (const auto& row : rows) {
        QList<QStandardItem*> items;
        for (const char* text : row)
            items << new QStandardItem(QString::fromUtf8(text));
        model->appendRow(items);
    }
    return model;
}
} // namespace

int main(int argc, char** argv) {
    // The application object must exist before the first widget is made.
    QApplication app(argc, argv);
    gOut = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("gallery");
    // mkpath also creates missing parent folders and accepts a folder that is already there. The
    // default name is relative to the working directory.
    QDir().mkpath(gOut);

    // A table with the search highlight, header cells with the inset titles.
    {
        QXTableView table;
        auto* model = processModel(&table);
        table.setModel(model);
        // setItemDelegate does not take ownership, so the table is made the delegate's parent and
        // deletes it.
        auto* delegate = new TextCellDelegate(&table);
        delegate->edge.left = 7;
        delegate->searchString = QStringLiteral("kernel");
        table.setItemDelegate(delegate);
        // Every column gets a cell of its own, where one shared cell would mix the columns' state.
        for (int c = 0; c < 3; ++c)
            table.headerView()->setHeaderCell(c, std::make_shared<TableColumnHeaderCell>());
        table.setSortingEnabled(true);
        table.sortByColumn(1, Qt::AscendingOrder);
        // The widths add up to 140 + 60 + 260 = 460, which fits into the 480 of the table, so no
        // column is cut off in the picture.
        table.setColumnWidth(0, 140);
        table.setColumnWidth(1, 60);
        table.setColumnWidth(2, 260);
        table.resize(480, 170);
        save(&table, "table_search_kernel");
    }
    // An outline with icons.
    {
        QXOutlineView outline;
        QStandardItemModel model;
        model.setHorizontalHeaderLabels({QStringLiteral("设备")});
        auto* root = new QStandardItem(QStringLiteral("IOPlatformExpertDevice"));
        root->appendRow(new QStandardItem(QStringLiteral("AppleACPIPlatformExpert")));
        root->appendRow(new QStandardItem(QStringLiteral("IOUSBHostDevice kernel port")));
        model.appendRow(root);
        outline.setModel(&model);
        auto* delegate = new IconCellDelegate(&outline);
        // The lambda keeps a reference to the outline. That holds because the delegate is the
        // outline's child and goes away with it. The index is ignored, so all rows show the same
        // icon.
        delegate->iconForIndex = [&outline](const QModelIndex&) {
            return outline.style()->standardIcon(QStyle::SP_DriveHDIcon);
        };
        // Of the three names just "IOUSBHostDevice kernel port" contains "port", so the picture
        // shows rows with and without a hit side by side.
        delegate->searchString = QStringLiteral("port");
        outline.setItemDelegate(delegate);
        outline.expandAll();
        outline.resize(360, 120);
        save(&outline, "outline_icons");
    }
    // Cells, labels and controls on a coloured panel.
    {
        QWidget panel;
        auto* layout = new QVBoxLayout(&panel);
        ViewAppearance::set_backgroundColor(&panel, DynamicColor::named(QStringLiteral("ProcDetailBG")));
        auto* text = new TextCell();
        text->edge.left = 7;
        text->makeTextFieldConstraints();
        text->text = QStringLiteral("/usr/libexec/kernelmanagerd --kernel-cache");
        text->searchString = QStringLiteral("kernel");
        // The text and the search string are assigned as plain members, so the highlight is worked
        // out by this call once both are in place.
        text->updateHighlight();
        text->setFixedHeight(24);
        layout->addWidget(text);
        auto* narrow = new TextCell();
        narrow->text = QStringLiteral("a truncated line whose hit is at the end: kernel");
        narrow->searchString = QStringLiteral("truncated");
        narrow->updateHighlight();
        // The fixed width of 200 is too small for the sentence, so the picture shows how a
        // highlighted line is cut off.
        narrow->setFixedSize(200, 24);
        layout->addWidget(narrow);
        auto* icon = new IconCell();
        icon->setImage(panel.style()->standardIcon(QStyle::SP_ComputerIcon));
        icon->setSearchString(QStringLiteral("app"));
        icon->setDisplayName(QStringLiteral("Terminal.app"));
        icon->setFixedHeight(24);
        layout->addWidget(icon);
        auto* label = new KEPLabel();
        label->setStringValue(QStringLiteral("路径：/System/Library/CoreServices/Finder.app"));
        layout->addWidget(label);
        auto* search = new QXSearchFeild();
        layout->addWidget(search);
        auto* combo = new MenuComboBox();
        combo->addItems({QStringLiteral("全部"), QStringLiteral("进程"), QStringLiteral("文件")});
        layout->addWidget(combo);
        panel.resize(360, 260);
        save(&panel, "cells_and_controls_light");
        SystemAppearance::setDarkOverride(true);
        panel.resize(361, 260); // a layout pass resolves the named colour again
        // The resize by one pixel has to be processed before the grab, or the panel would keep its
        // light colour.
        QApplication::processEvents();
        save(&panel, "cells_and_controls_dark_background");
        // Clearing the override hands the choice back to the system, so the pictures that follow
        // are not forced dark.
        SystemAppearance::setDarkOverride(std::nullopt);
    }
    // The storyboard header with its own lines and titles.
    {
        QTableView table;
        auto* header = new TableHeaderView();
        // The table takes ownership of the header given to it, and the model below has the table
        // as its parent, so both go away at the end of the block.
        table.setHorizontalHeader(header);
        table.setModel(processModel(&table));
        table.resize(420, 120);
        save(&table, "table_header_view");
        // Its white titles on the header of a dark system palette.
        const QPalette system = QApplication::palette();
        // The dark palette starts as a copy, so roles that are not listed keep the system's
        // colours.
        QPalette dark = system;
        for (auto [role, colour] : {std::pair{QPalette::Window, QColor(0x2b, 0x2b, 0x2d)},
                                    {QPalette::Button, QColor(0x3a, 0x3d, 0x42)},
                                    {QPalette::Base, QColor(0x1e, 0x1e, 0x20)},
                                    {QPalette::WindowText, QColor(Qt::white)},
                                    {QPalette::ButtonText, QColor(Qt::white)},
                                    {QPalette::Text, QColor(Qt::white)}})
            dark.setColor(role, colour);
        // The palette is set for the whole application and so reaches the table that is already on
        // show. The saved one is put back after the picture.
        QApplication::setPalette(dark);
        save(&table, "table_header_view_dark");
        QApplication::setPalette(system);
    }
    return 0;
}
