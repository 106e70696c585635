#include "ADWProcController.h"

#include "ADWRows.h"
#include "AppCache.h"
#include "Bundle.h"
#include "CodeSigning.h"
#include "LocalProcManager.h"
#include "Util.h"

#include <QGridLayout>
#include <QVBoxLayout>

#include <unistd.h>

namespace {
// An absent value becomes an empty text, so showing it clears the field rather than leaving the
// placeholder.
QString text(const std::optional<std::string>& s) {
    return QString::fromStdString(s.value_or(std::string()));
}
} // namespace

ADWProcController::ADWProcController(QObject* parent) : ViewController(parent) {
    setTitle(QStringLiteral("进程"));
}

void ADWProcController::loadView() {
    auto* root = new QWidget();
    auto* layout = new QVBoxLayout(root);
    layout->setContentsMargins(16, 12, 16, 12);
    layout->setSpacing(6);

    // The heading: the icon beside the display name and the signer.
    auto* heading = new QGridLayout();
    heading->setHorizontalSpacing(10);
    heading->setVerticalSpacing(0);
    icon = new QLabel(root);
    icon->setFixedSize(48, 48);
    // The icon spans both heading rows, with the name and the signer stacked in the stretching
    // second column.
    heading->addWidget(icon, 0, 0, 2, 1);
    auto field = [root](int pixelSize, bool bold) {
        auto* f = new QXTextField(root);
        f->setEditable(false);
        f->setSelectable(true);
        f->setBordered(false);
        f->setBackgroundColor(Qt::transparent);
        f->setDrawsBackground(false);
        QFont font = f->font();
        font.setPixelSize(pixelSize);
        font.setBold(bold);
        f->setFont(font);
        f->setStringValue(QStringLiteral("--"));
        return f;
    };
    name = field(16, true);
    domain = field(12, false);
    adwrows::styleLabel(domain);
    heading->addWidget(name, 0, 1);
    heading->addWidget(domain, 1, 1);
    heading->setColumnStretch(1, 1);
    layout->addLayout(heading);
    layout->addSpacing(6);

    adwrows::Column column(layout);
    lineName = column.line(QStringLiteral("进程名："));
    version = column.line(QStringLiteral("版本："));
    path = column.framed(QStringLiteral("路径："));
    cmd = column.framed(QStringLiteral("命令："));
    pid = column.line(QStringLiteral("进程ID："));
    cpu = column.line(QStringLiteral("架构："));
    ppid = column.line(QStringLiteral("父进程ID："));
    sessionId = column.line(QStringLiteral("会话ID："));
    launchTime = column.line(QStringLiteral("启动时间："));
    state = column.line(QStringLiteral("状态："));
    user = column.line(QStringLiteral("用户："));
    currentPath = column.framed(QStringLiteral("当前目录："));
    TCP_send = column.line(QStringLiteral("TCP发送："));
    TCP_receive = column.line(QStringLiteral("TCP接收："));
    UDP_send = column.line(QStringLiteral("UDP发送："));
    UDP_receive = column.line(QStringLiteral("UDP接收："));
    column.alignLabels();
    layout->addStretch(1);
    setView(root);
}

void ADWProcController::viewDidLoad() {
    update();
}

// Pids are reused, so the number alone does not identify the process: the registry's current entry
// for it must also equal the one shown. If pid 500 now maps to an entry that isEqual rejects, the
// result is -1 and getsid is not called.
int64_t ADWProcController::sessionOf(const QXKProcess& process, LocalProcManager& registry) {
    bool live = false;
    {
        std::lock_guard<std::mutex> lk(registry.lock);
        auto found = registry.procDic.find(process.pid());
        live = found != registry.procDic.end() && found->second->isEqual(&process);
    }
    // getsid(0) would answer for the calling process, so a pid of zero or below is refused here.
    if (!live || process.pid() <= 0)
        return -1;
    return int64_t(getsid(process.pid()));
}

void ADWProcController::update() {
    if (!isViewLoaded() || !proc)
        return;
    const QXKProcess& p = *proc;
    using adwrows::show;
    const QString programPath = text(p.path());
    if (icon) {
        QPixmap picture;
        if (!programPath.isEmpty())
            picture = AppCache::shared().app(programPath)->icon().pixmap(48, 48);
        // Without a program path the pixmap is null, which clears an icon left from an earlier
        // process.
        icon->setPixmap(picture);
    }
    show(name, text(p.showName()));
    QString signer;
    if (p.path() && !p.path()->empty()) {
        // A program without an owning package is an ordinary outcome reported by exception; it
        // leaves the signer empty and the remaining fields are still filled.
        try {
            signer = QString::fromStdString(codeSigningSummary(*p.path()));
        } catch (const CError&) {
            signer.clear();
        }
    }
    show(domain, signer);
    show(lineName, text(p.showName()));
    show(path, programPath);
    show(cmd, text(p.cmdln()));
    show(pid, QString::number(p.pid()));
    // Bit 0x10 alone decides: flags of 0x4010 give 64bit, 0x4000 gives 32bit.
    show(cpu, (p.flags() & 0x10) ? QStringLiteral("64bit") : QStringLiteral("32bit"));
    show(ppid, QString::number(p.ppid()));
    show(sessionId, QString::number(sessionOf(p, *LocalProcManager::shared())));
    show(launchTime, QString::fromStdString(formatTime(p.startTime())));
    show(state, QString::fromStdString(procStateText(p.stat())));
    show(user, text(p.uname()));
    show(currentPath, text(p.curdir()));
    for (QXTextField* f : {TCP_send.data(), TCP_receive.data(), UDP_send.data(), UDP_receive.data()})
        show(f, QStringLiteral("NULL"));
    if (p.bundle() && !p.bundle()->empty()) {
        const QMap<QString, QString> info = Bundle::infoStrings(text(p.bundle()));
        if (info.contains(QStringLiteral("CFBundleShortVersionString")))
            show(version, info.value(QStringLiteral("CFBundleShortVersionString")));
        if (info.contains(QStringLiteral("NSHumanReadableCopyright")))
            show(domain, info.value(QStringLiteral("NSHumanReadableCopyright")));
    }
}
