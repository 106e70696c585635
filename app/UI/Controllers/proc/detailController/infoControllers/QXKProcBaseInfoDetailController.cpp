/*
 * Builds a page of caption and value labels for one process and fills them from the process
 * record. The ordered key and caption table drives both halves: buildLines makes one ProcInfoLine
 * per entry, and updateInfo later chooses each value by the key stored on its line. A process may
 * arrive before the view exists, since setProc ends in updateInfo, which loads the view when
 * needed, and viewDidLoad comes back to updateInfo once the lines are there. Only the process
 * group line looks beyond the record, into the shared registry under its lock.
 */
#include "QXKProcBaseInfoDetailController.h"

#include "AppCache.h"
#include "KEPLabel.h"
#include "LocalProcManager.h"
#include "ProcInfoLine.h"
#include "Util.h"
#include "XibScrollView.h"

#include <QGridLayout>
#include <QVBoxLayout>

namespace {
constexpr int kLineHeight = 27;
} // namespace

const std::vector<QXKProcBaseInfoDetailController::LineSpec>&
QXKProcBaseInfoDetailController::baseInfoLines() {
    // The order is part of the layout: buildLines puts indexes 0 to 6 in two columns, gives 7 and
    // 8 the full width, and adds the gap above index 8. Moving, adding or removing an entry means
    // changing those indexes too, and a new key needs its own branch in updateInfo or its value
    // stays empty.
    static const std::vector<LineSpec> lines{
        {"pid", QStringLiteral("进程ID:")},       {"mem_resident", QStringLiteral("实际内存大小:")},
        {"ppid", QStringLiteral("父进程:")},      {"mem_virtual", QStringLiteral("虚拟内存大小:")},
        {"uname", QStringLiteral("用户名:")},     {"pgid", QStringLiteral("所属进程组:")},
        {"threadnum", QStringLiteral("线程数:")}, {"path", QStringLiteral("进程路径:")},
        {"cmdln", QStringLiteral("启动命令行:")}};
    return lines;
}

QXKProcBaseInfoDetailController::QXKProcBaseInfoDetailController(QObject* parent)
    : ViewController(parent), scrollView(XibScrollView::fromNib()) {}

// The scroll view is created without a parent and gets one only in buildLines. If the view was
// never loaded nothing else owns it, so it is deleted here; once it has a parent, the widget tree
// deletes it, and the QPointer reads null if that has already happened.
QXKProcBaseInfoDetailController::~QXKProcBaseInfoDetailController() {
    if (scrollView && !scrollView->parentWidget())
        delete scrollView.data();
}

void QXKProcBaseInfoDetailController::loadView() {
    auto* root = new QWidget();
    auto* layout = new QVBoxLayout(root);
    layout->setContentsMargins(20, 10, 20, 0);
    layout->setSpacing(6);
    auto* name = new KEPLabel(root);
    QFont bold = name->font();
    bold.setBold(true);
    bold.setPointSize(13);
    name->setFont(bold);
    layout->addWidget(name);
    auto* host = new QWidget(root);
    // The stretch factor gives the container all the height that the name label leaves over.
    layout->addWidget(host, 1);
    nameLbl = name;
    container = host;
    setView(root);
}

void QXKProcBaseInfoDetailController::viewDidLoad() {
    buildLines();
    if (proc_)
        updateInfo();
}

void QXKProcBaseInfoDetailController::buildLines() {
    scrollView->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    scrollView->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scrollView->setWidgetResizable(true);
    auto* hostLayout = new QVBoxLayout(container);
    hostLayout->setContentsMargins(0, 0, 0, 0);
    hostLayout->addWidget(scrollView);
    scrollView->viewport()->setAutoFillBackground(false);

    QWidget* document = scrollView->widget();
    document->setAutoFillBackground(false);
    auto* documentLayout = new QVBoxLayout(document);
    documentLayout->setContentsMargins(0, 0, 0, 0);
    auto* content = new QWidget(document);
    documentLayout->addWidget(content);
    documentLayout->addStretch(1);

    // Lines 0 to 6 in a grid of two equal columns, line 6 alone on the left; path and command line across.
    auto* grid = new QGridLayout(content);
    grid->setContentsMargins(0, 8, 0, 20);
    grid->setHorizontalSpacing(0);
    grid->setVerticalSpacing(0);
    grid->setColumnStretch(0, 1);
    grid->setColumnStretch(1, 1);
    const auto& specs = baseInfoLines();
    for (size_t i = 0; i < specs.size(); ++i) {
        auto* line = new ProcInfoLine(specs[i].name, content);
        line->key = specs[i].key;
        infoLines.push_back(line);
        // Index 5 lands in row 2, column 1, and index 6 in row 3, column 0. The full-width lines
        // follow directly: index 7 minus 3 is row 4, and index 8 is row 5.
        if (i < 7) {
            line->setFixedHeight(kLineHeight);
            grid->addWidget(line, int(i / 2), int(i % 2));
        } else {
            // A minimum instead of a fixed height lets a long path or command line grow taller.
            line->setMinimumHeight(kLineHeight);
            grid->addWidget(line, int(i) - 3, 0, 1, 2);
        }
    }
    // The command line starts 10 points below the path.
    infoLines[8]->setContentsMargins(0, 10, 0, 0);
    // The 10 point margin lies inside the line, so the minimum becomes 37 to keep 27 points for
    // the text.
    infoLines[8]->setMinimumHeight(kLineHeight + 10);
}

void QXKProcBaseInfoDetailController::setProc(std::shared_ptr<QXKProcess> proc) {
    proc_ = std::move(proc);
    updateInfo();
}

// Gives "name (id)", for example "launchd (1)", taking the name from the application at the
// leader's path, else from the leader's own display name. When the leader is not in the registry,
// or has neither text, only "(1)" is left.
QString QXKProcBaseInfoDetailController::groupText(int32_t pgid) {
    auto registry = LocalProcManager::shared();
    // The leader's strings are read under the lock: the registry changes its records in place under it.
    std::optional<std::string> path, name;
    {
        // The inner block ends the lock before the application lookup, so other users of the
        // registry do not wait for it.
        std::lock_guard<std::mutex> hold(registry->lock);
        auto found = registry->procDic.find(pgid);
        if (found != registry->procDic.end() && found->second) {
            path = found->second->path();
            name = found->second->showName();
        }
    }
    const QString id = QStringLiteral("(%1)").arg(pgid);
    if (path && !path->empty())
        return AppCache::shared().app(QString::fromStdString(*path))->name() + QLatin1Char(' ') + id;
    if (name)
        return QString::fromStdString(*name) + QLatin1Char(' ') + id;
    return id;
}

void QXKProcBaseInfoDetailController::updateInfo() {
    // This relies on isViewLoaded() being true by the time viewDidLoad runs; otherwise the nested
    // updateInfo call would ask for the view again.
    if (!isViewLoaded()) {
        view(); // viewDidLoad shows the process
        return;
    }
    if (!proc_) {
        nameLbl->setStringValue(QString());
        for (ProcInfoLine* line : infoLines)
            line->infoCLbl->setStringValue(QString());
        return;
    }
    const QXKProcess& p = *proc_;
    auto text = [](const std::optional<std::string>& value) {
        return value ? QString::fromStdString(*value) : QString();
    };
    nameLbl->setStringValue(text(p.showName()));
    for (ProcInfoLine* line : infoLines) {
        // The key is dereferenced unchecked because buildLines sets one on each line it adds.
        const std::string& key = *line->key;
        QString value;
        if (key == "pid")
            value = QString::number(p.pid());
        else if (key == "mem_resident")
            value = QString::fromStdString(byteSizeText(double(p.mem_resident())));
        else if (key == "ppid")
            value = QString::number(p.ppid());
        else if (key == "mem_virtual")
            value = QString::fromStdString(byteSizeText(double(p.mem_virtual())));
        else if (key == "uname")
            value = text(p.uname());
        else if (key == "pgid")
            value = groupText(p.pgid());
        else if (key == "threadnum")
            value = QString::number(p.threadnum());
        else if (key == "path")
            value = text(p.path());
        else if (key == "cmdln")
            value = text(p.cmdln());
        line->infoCLbl->setStringValue(value);
    }
}

// Returns what the label shows now, not what the record holds. An unknown key and a blank value
// both give an empty string.
QString QXKProcBaseInfoDetailController::valueOf(const std::string& key) const {
    for (ProcInfoLine* line : infoLines)
        if (line->key && *line->key == key)
            return line->infoCLbl->stringValue();
    return {};
}
