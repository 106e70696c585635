/*
 * Edits showColumns, a working list of column names, through check boxes, with the list as the
 * single source of what is ticked. loadView creates the widgets, and viewDidLoad ties the boxes to
 * their columns and groups and installs the click handlers. A click goes to toggle or setGroup,
 * which change the list and leave it to refreshStates to set the boxes from it. Nothing reaches
 * the opener until confirm passes the list to didChange; close on its own drops the edits.
 */
#include "QXKProcColumnSelectController.h"

#include "ActionHandler.h"
#include "LocalProcManager.h"
#include "TableColumn.h"
#include "UserButton.h"

#include <QCheckBox>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>

namespace {

// The pointer form of any_cast gives null for an empty userInfo or one of another type, where the
// reference form would throw. viewDidLoad must therefore store exactly a TableColumnPtr; until it
// has, the result is null.
TableColumnPtr columnOf(const UserButton* button) {
    const auto* column = button ? std::any_cast<TableColumnPtr>(&button->userInfo) : nullptr;
    return column ? *column : nullptr;
}

TableColumnPtr columnNamed(const std::string& name) {
    for (const auto& column : LocalProcManager::columns())
        if (column->name == name)
            return column;
    return nullptr;
}

// The column check boxes and their columns.
struct ColumnOutlet {
    // A pointer to member, so one table serves both loadView, which creates the button in the
    // field, and viewDidLoad, which attaches the column to it.
    QPointer<UserButton> QXKProcColumnSelectController::*button;
    const char* column;
};
using C = QXKProcColumnSelectController;
const ColumnOutlet kColumnOutlets[] = {
    {&C::procName, "name"},
    {&C::procID, "pid"},
    {&C::ppid, "ppid"},
    {&C::user, "uname"},
    {&C::path, "path"},
    {&C::threads, "threadnum"},
    {&C::sandbox, "sandBox"},
    {&C::restricted, "restricted"},
    {&C::Vmemory, "mem_virtual"},
    {&C::realMemory, "mem_resident"},
    {&C::writeBytes, "diskio_byteswritten"},
    {&C::readBytes, "diskio_bytesread"},
};

} // namespace

QXKProcColumnSelectController::QXKProcColumnSelectController(QObject* parent) : ViewController(parent) {
    setTitle(QString());
}

void QXKProcColumnSelectController::loadView() {
    auto* root = new QWidget();
    auto* layout = new QVBoxLayout(root);
    layout->setContentsMargins(20, 16, 20, 16);
    layout->setSpacing(10);
    // The buttons are created before addGroup runs because its lists read the fields filled here.
    // A name that columns() lacks still gets a button, only without a title set.
    for (const ColumnOutlet& outlet : kColumnOutlets) {
        auto* button = new UserButton(root);
        if (auto column = columnNamed(outlet.column))
            button->setText(QString::fromStdString(column->title));
        this->*outlet.button = button;
    }
    base = new QCheckBox(QStringLiteral("基本信息"), root);
    memoryT = new QCheckBox(QStringLiteral("内存"), root);
    bytesT = new QCheckBox(QStringLiteral("磁盘读写"), root);

    auto addGroup = [&](QCheckBox* group, std::initializer_list<UserButton*> buttons) {
        QFont font = group->font();
        font.setBold(true);
        group->setFont(font);
        layout->addWidget(group);
        auto* grid = new QGridLayout();
        grid->setContentsMargins(22, 0, 0, 0);
        grid->setHorizontalSpacing(18);
        grid->setVerticalSpacing(6);
        int i = 0;
        for (UserButton* b : buttons) {
            // Four buttons to a row: in the base group threads has index 5 and lands in row 5 / 4
            // = 1, column 5 % 4 = 1.
            grid->addWidget(b, i / 4, i % 4);
            ++i;
        }
        layout->addLayout(grid);
        auto* line = new QFrame(root);
        line->setFrameShape(QFrame::HLine);
        line->setFrameShadow(QFrame::Sunken);
        layout->addWidget(line);
    };
    addGroup(base, {procName, procID, ppid, user, path, threads, sandbox, restricted});
    addGroup(memoryT, {Vmemory, realMemory});
    addGroup(bytesT, {writeBytes, readBytes});

    auto* buttons = new QHBoxLayout();
    buttons->addStretch(1);
    cancelBtn = new QPushButton(QStringLiteral("取消"), root);
    sureBtn = new QPushButton(QStringLiteral("确定"), root);
    buttons->addWidget(cancelBtn);
    buttons->addWidget(sureBtn);
    layout->addLayout(buttons);
    setView(root);
}

void QXKProcColumnSelectController::viewDidLoad() {
    // Repeats the grouping drawn in loadView, so a button moved there has to move here too. The
    // order within a group is the order in which setGroup appends its hidden columns.
    uiDic = {
        {ProcColumnType::base, {procName, procID, ppid, user, path, threads, sandbox, restricted}},
        {ProcColumnType::memory, {Vmemory, realMemory}},
        {ProcColumnType::bytes, {writeBytes, readBytes}},
    };
    tyDic = {
        {ProcColumnType::base, base}, {ProcColumnType::memory, memoryT}, {ProcColumnType::bytes, bytesT}};
    // Has to come before the loop below, which reads the column back through columnOf to find the
    // mandatory ones.
    for (const ColumnOutlet& outlet : kColumnOutlets)
        (this->*outlet.button)->userInfo = columnNamed(outlet.column);

    QPointer<QXKProcColumnSelectController> weak(this);
    for (const auto& [group, buttons] : uiDic)
        for (const auto& button : buttons) {
            const TableColumnPtr column = columnOf(button);
            // A mandatory column's box is disabled and gets no click action; toggle and setGroup
            // test mast again because they are public and can be called directly.
            if (column && column->mast) {
                button->setEnabled(false);
                ActionHandler::setActionHandler(button, nullptr);
                continue;
            }
            ActionHandler::setActionHandler(button, [weak](QWidget* control) {
                if (weak)
                    weak->toggle(static_cast<UserButton*>(control));
            });
        }
    for (const auto& [group, box] : tyDic) {
        box->setProperty("tag", static_cast<int>(group));
        ActionHandler::setActionHandler(box, [weak](QWidget* control) {
            if (!weak)
                return;
            auto* box = static_cast<QCheckBox*>(control);
            weak->setGroup(procColumnTypeFromRaw(box->property("tag").toInt()), box->checkState());
        });
    }
    cancelBtn->setDefault(true); // drawn highlighted
    ActionHandler::setActionHandler(cancelBtn, [weak](QWidget*) {
        if (weak)
            weak->close();
    });
    ActionHandler::setActionHandler(sureBtn, [weak](QWidget*) {
        if (weak)
            weak->confirm();
    });
    refreshStates();
}

// expandedTo takes the larger value in each dimension: a window of 400 x 300 with a size hint of
// 460 x 280 is fixed at 460 x 300.
void QXKProcColumnSelectController::viewWillAppear() {
    // Titled and closable, not resizable.
    if (QWidget* window = view()->window(); window && window != view())
        window->setFixedSize(window->size().expandedTo(window->sizeHint()));
}

void QXKProcColumnSelectController::toggle(UserButton* button) {
    const TableColumnPtr column = columnOf(button);
    if (!column || column->mast) {
        // The list stays as it is, and refreshStates puts the box back to what the list says.
        refreshStates();
        return;
    }
    if (std::find(showColumns.begin(), showColumns.end(), column->name) != showColumns.end())
        std::erase(showColumns, column->name);
    else
        showColumns.push_back(column->name);
    refreshStates();
}

void QXKProcColumnSelectController::setGroup(std::optional<ProcColumnType> group, Qt::CheckState state) {
    if (!group)
        return;
    auto buttons = uiDic.find(*group);
    if (buttons == uiDic.end() || buttons->second.empty())
        return;
    for (const auto& button : buttons->second) {
        const TableColumnPtr column = columnOf(button);
        if (!column || column->mast)
            continue;
        // Only Unchecked removes. Partially checked counts as on, since a box that refreshStates
        // has made partial is tristate from then on, and a click moves it from unchecked to
        // partial. With only name mandatory, unticking the base group turns the list name, pid,
        // mem_resident into name, mem_resident.
        if (state == Qt::Unchecked)
            std::erase(showColumns, column->name);
        else if (std::find(showColumns.begin(), showColumns.end(), column->name) == showColumns.end())
            showColumns.push_back(column->name);
    }
    refreshStates();
}

void QXKProcColumnSelectController::refreshStates() {
    const size_t all = LocalProcManager::columns().size();
    // Compares sizes only, so it relies on showColumns holding no name twice; toggle and setGroup
    // keep to that by searching before they append.
    cancelState_ = showColumns.size() == all ? Qt::Checked
                   : showColumns.empty()     ? Qt::Unchecked
                                             : Qt::PartiallyChecked;
    if (cancelBtn)
        cancelBtn->setProperty("state", static_cast<int>(cancelState_));
    for (const auto& [group, buttons] : uiDic) {
        size_t on = 0;
        for (const auto& button : buttons) {
            const TableColumnPtr column = columnOf(button);
            const bool shown = column && std::find(showColumns.begin(), showColumns.end(), column->name) !=
                                             showColumns.end();
            button->setChecked(shown);
            on += shown;
        }
        if (auto box = tyDic.find(group); box != tyDic.end() && box->second)
            box->second->setCheckState(on == buttons.size() ? Qt::Checked
                                       : on == 0            ? Qt::Unchecked
                                                            : Qt::PartiallyChecked);
    }
}

void QXKProcColumnSelectController::close() {
    if (QWidget* window = view()->window(); window && window != view())
        window->close();
    else
        view()->close();
}

void QXKProcColumnSelectController::confirm() {
    // didChange gets the list before the chooser closes; without a callback confirm only closes.
    if (didChange)
        didChange(showColumns);
    close();
}
