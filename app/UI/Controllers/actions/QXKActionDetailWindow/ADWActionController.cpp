/*
 * Builds the labelled rows for one record's action and fills them once both the record and the
 * view exist. loadView lays out the rows and keeps their value fields; update reads the numeric
 * codes in the record's header and has ActionPF and formatTime turn them into text. Until then the
 * one-line fields show "--" and the framed ones are empty.
 */
#include "ADWActionController.h"

#include "ADWBaseView.h"
#include "ADWRows.h"
#include "ActionPF.h"
#include "Util.h"

#include <QVBoxLayout>

ADWActionController::ADWActionController(QObject* parent) : ViewController(parent) {
    setTitle(QStringLiteral("动作"));
}

void ADWActionController::loadView() {
    auto* root = new QWidget();
    auto* layout = new QVBoxLayout(root);
    layout->setContentsMargins(16, 12, 16, 12);
    layout->setSpacing(6);
    adwrows::Column column(layout);
    activeTf = column.line(QStringLiteral("动作："));
    desriptionTf = column.line(QStringLiteral("描述："));
    typeTf = column.line(QStringLiteral("类型："));
    timeTf = column.line(QStringLiteral("时间："));
    procIdTf = column.line(QStringLiteral("进程ID："));
    pathTf = column.framed(QStringLiteral("路径："));
    argsTf = column.framed(QStringLiteral("参数："));
    column.alignLabels();
    layout->addStretch(1);
    setView(root);
}

void ADWActionController::viewDidLoad() {
    if (argsTf)
        argsTf->setBezeled(true);
    if (info)
        update();
}

// Either order works: a record set before loading is shown by viewDidLoad, and one set later needs
// a call here.
void ADWActionController::update() {
    if (!info || !isViewLoaded())
        return;
    const uvetra_moninfo& record = info->info;
    const uint32_t type = uint32_t(record.header.mon_type);
    auto text = [](const std::string& s) { return QString::fromStdString(s); };
    adwrows::show(activeTf, text(ActionPF::actionName(type, record.header.act)));
    adwrows::show(desriptionTf, text(ActionPF::actionDescription(type, record.header.act)));
    adwrows::show(typeTf, text(ActionPF::monitorTypeName(type)));
    adwrows::show(timeTf, text(formatTime(record.header.time.tv_sec, record.header.time.tv_nsec)));
    adwrows::show(procIdTf, QString::number(record.header.pid));
    adwrows::show(pathTf, text(ActionPF::path(record)));
    // The arguments are joined by one space, so "ls" and "-l" read "ls -l"; a record without
    // arguments clears the field.
    if (argsTf) {
        QStringList args;
        for (const std::string& arg : ActionPF::args(record))
            args << text(arg);
        adwrows::show(argsTf, args.join(QLatin1Char(' ')));
    }
}
