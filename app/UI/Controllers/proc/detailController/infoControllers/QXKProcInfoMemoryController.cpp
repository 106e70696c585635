#include "QXKProcInfoMemoryController.h"

#include "Alert.h"
#include "DetailText.h"
#include "Local.h"
#include "LocalProcManager.h"
#include "NamedImage.h"
#include "QXSearchFeild.h"
#include "QXTableView.h"
#include "RegionFile.h"
#include "Util.h"
#include "Workspace.h"
#include "XPCClient.h"

#include <QAction>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QRegularExpression>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace {

constexpr const char* kDumpTitle = "内存转存";
constexpr const char* kExtractTitle = "提取字符串";
constexpr const char* kReadFailed = "内存读取失败";
constexpr const char* kWriteFailed = "文件写入失败";
constexpr const char* kOpenFailed = "无法打开字符串文件";
constexpr const char* kOpenFailedDetail = "没有可以打开文本文件的程序。字符串已保存在 %1";
constexpr const char* kNeedsSipOff = "使用此功能需关闭系统完整性保护(SIP)";

constexpr const char* kServiceUnserved = "服务不可用，%1 个内存区域未被搜索";

// The most bytes the service hands over in one reply.
constexpr uint32_t kServiceReadLimit = 64u << 20;
// How soon a wait for the service sees that its search ended.
constexpr std::chrono::milliseconds kEndedPoll{50};

QString hex16(uint64_t value) {
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(value));
    return QString::fromLatin1(text);
}

// Whether the region's bytes can be had: kept, read whole (and kept), or, for a region too large to keep or past
// the page's budget, its first byte read. Runs off the main thread and off the service's reply queue.
bool regionReadable(const MemBlockPtr& block) {
    if (block->keepable()) {
        if (block->readKept())
            return true;
        if (!block->overBudget())
            return false;
        // Past the page's budget: read window by window, as a region too large to keep.
    }
    uint8_t probe = 0;
    return block->size() > 0 && block->read(0, &probe, 1);
}

} // namespace

QXKProcInfoMemoryController::QXKProcInfoMemoryController(QObject* parent)
    : QXKDicTableController(parent), reads_(dispatch::makeSerialQueue("QXKProcInfoMemoryController.reads")) {}

std::atomic<std::chrono::milliseconds>& QXKProcInfoMemoryController::serviceWait() {
    // A request the transport drops never answers.
    static std::atomic<std::chrono::milliseconds> wait{std::chrono::seconds(30)};
    return wait;
}

QString QXKProcInfoMemoryController::serviceNoteText(uint64_t regions) {
    return regions == 0 ? QString() : QString::fromUtf8(kServiceUnserved).arg(regions);
}

namespace {
// The pass the reads of this thread belong to.
thread_local QXKProcInfoMemoryController::ServiceReads::Pass* tPass = nullptr;
} // namespace

bool QXKProcInfoMemoryController::ServiceReads::Pass::refuse(bool giveUp) {
    if (giveUp)
        givenUp = true;
    unserved += 1;
    return false;
}

QXKProcInfoMemoryController::ServiceReads::Scope::Scope(PassPtr pass) : pass_(std::move(pass)), was_(tPass) {
    tPass = pass_.get();
}

QXKProcInfoMemoryController::ServiceReads::Scope::~Scope() {
    tPass = was_;
}

bool QXKProcInfoMemoryController::ServiceReads::read(int32_t pid, uint64_t address, void* buffer,
                                                     size_t length) {
    PassPtr own;
    Pass* pass = tPass;
    if (!pass) {
        own = std::make_shared<Pass>();
        pass = own.get();
    }
    if (pass->givenUp)
        return pass->refuse(false);
    struct Reply {
        std::mutex lock;
        std::condition_variable arrived;
        std::optional<QXKXpcPS::OptData> bytes;
        bool lost = false; // the link could not deliver the call or its reply
    };
    auto reply = std::make_shared<Reply>();
    auto proxy = LocalProcManager::proxy([reply] {
        std::lock_guard<std::mutex> hold(reply->lock);
        reply->lost = true;
        reply->arrived.notify_all();
    });
    if (!proxy)
        return pass->refuse(false); // no connection: nothing to wait for
    const std::chrono::milliseconds wait = serviceWait();
    auto* out = static_cast<uint8_t*>(buffer);
    while (length > 0) {
        const uint32_t n = uint32_t(std::min<size_t>(length, kServiceReadLimit));
        {
            std::lock_guard<std::mutex> hold(reply->lock);
            reply->bytes.reset();
        }
        proxy->memDataForPid(pid, address, n, [reply](QXKXpcPS::OptData bytes) {
            std::lock_guard<std::mutex> hold(reply->lock);
            if (!reply->bytes)
                reply->bytes = std::move(bytes);
            reply->arrived.notify_all();
        });
        std::unique_lock<std::mutex> hold(reply->lock);
        const auto deadline = std::chrono::steady_clock::now() + wait;
        while (!reply->bytes && !reply->lost && !pass->ended && std::chrono::steady_clock::now() < deadline)
            reply->arrived.wait_until(hold,
                                      std::min(deadline, std::chrono::steady_clock::now() + kEndedPoll));
        if (!reply->bytes)
            return pass->refuse(true); // gone or silent: the pass's regions after this one do not wait for it
        const QXKXpcPS::OptData& got = *reply->bytes;
        if (!got || got->size() != n)
            return false; // the service could not read it either
        std::memcpy(out, got->data(), n);
        out += n;
        address += n;
        length -= n;
    }
    return true;
}

QXKProcInfoMemoryController::~QXKProcInfoMemoryController() {
    // A search still reading stops at its next window: the page's queues wait for their work as they go.
    if (searchPass_)
        searchPass_->ended = true;
}

OCUtil::MmblockSource& QXKProcInfoMemoryController::regionSource() {
    static OCUtil::MmblockSource source;
    return source;
}

std::function<void(QWidget*, std::function<void(QString)>)>& QXKProcInfoMemoryController::savePanel() {
    static std::function<void(QWidget*, std::function<void(QString)>)> panel =
        [](QWidget* parent, std::function<void(QString)> done) {
            auto* dialog = new QFileDialog(parent, QString::fromUtf8(kDumpTitle), QDir::homePath(),
                                           QStringLiteral("*.bin"));
            dialog->setAcceptMode(QFileDialog::AcceptSave);
            dialog->setDefaultSuffix(QStringLiteral("bin"));
            dialog->setAttribute(Qt::WA_DeleteOnClose);
            QObject::connect(dialog, &QFileDialog::finished, dialog, [dialog, done](int result) {
                const QStringList files = dialog->selectedFiles();
                done(result == QDialog::Accepted && !files.isEmpty() ? files.front() : QString());
            });
            dialog->open(); // not modal to the application: the window goes on
        };
    return panel;
}

std::atomic<uint64_t>& QXKProcInfoMemoryController::keptBudget() {
    static std::atomic<uint64_t> budget{[] {
        const uint64_t most = uint64_t(1) << 30;
        const int64_t memory = OCUtil::hw_memorySize();
        return memory > 0 ? std::min(most, uint64_t(memory) / 4) : most;
    }()};
    return budget;
}

std::function<bool()>& QXKProcInfoMemoryController::protectionOff() {
    static std::function<bool()> off = [] { return Local::sipDisabled(); };
    return off;
}

void QXKProcInfoMemoryController::setProc(std::shared_ptr<QXKProcess> proc) {
    if (!proc_ && !proc)
        procNew = false;
    else if (!proc_ || !proc)
        procNew = true;
    else
        procNew = !proc_->isEqual(proc.get());
    proc_ = std::move(proc);
    if (!procNew)
        return;
    // Another process's regions never stay under this one's name while its own are walked: neither to be
    // seen nor to be dumped, and a search over them ends.
    if (searchPass_)
        searchPass_->ended = true;
    searchPass_ = nullptr;
    originDatas.reset();
    setRows(std::nullopt);
    if (serviceNote)
        serviceNote->setVisible(false);
    loadRegions();
}

void QXKProcInfoMemoryController::loadView() {
    QXKDicTableController::loadView();
    auto* bar = new QWidget(view());
    bar->setObjectName(QStringLiteral("topBar"));
    auto* layout = new QHBoxLayout(bar);
    layout->setContentsMargins(20, 8, 20, 8);
    layout->setSpacing(8);
    auto* popUp = new QComboBox(bar);
    popUp->setObjectName(QStringLiteral("popUpBtn"));
    auto* note = new QLabel(bar);
    note->setObjectName(QStringLiteral("serviceNote"));
    note->hide();
    auto* field = new QXSearchFeild(bar);
    field->setObjectName(QStringLiteral("searchField"));
    field->setClearButtonEnabled(true);
    field->setFixedWidth(220);
    layout->addWidget(popUp);
    layout->addWidget(note);
    layout->addStretch(1);
    layout->addWidget(field);
    topBar = bar;
    serviceNote = note;
    popUpBtn = popUp;
    searchField = field;
}

void QXKProcInfoMemoryController::viewDidLoad() {
    QXKDicTableController::viewDidLoad();
    columns = {TableColumn::make("address", "起始地址", 150, true, ProcColumnType::none, false, false),
               TableColumn::make("size", "内存大小", 70, true, ProcColumnType::none, false, false),
               TableColumn::make("prot", "保护状态", 500, true, ProcColumnType::none, false, false),
               TableColumn::make("sharemode", "共享模式", 150, true, ProcColumnType::none, false, false),
               TableColumn::make("path", "模块", 700, true, ProcColumnType::none, false, false)};
    QPointer<QXKProcInfoMemoryController> weak(this);
    popUpBtn->clear();
    popUpBtn->addItems({QString::fromUtf8(kBinaryType), QString::fromUtf8(kStringType)});
    popUpBtn->setCurrentIndex(0);
    connect(popUpBtn, &QComboBox::currentIndexChanged, this, [weak](int) {
        if (weak)
            weak->searchTypeChanged();
    });
    searchField->setPlaceholderText(QStringLiteral("搜索"));
    connect(searchField, &QLineEdit::textChanged, this, [weak](const QString& text) {
        if (weak)
            weak->controlTextDidChange(text);
    });
    setupTable();
    for (const auto& column : columns)
        addTableColumn(makeTableColumn(*column));
    placeScrollView(topBar);

    auto* contextMenu = new QMenu(tableView);
    menu = contextMenu;
    tableView->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(tableView, &QWidget::customContextMenuRequested, this, [weak](const QPoint& at) {
        if (!weak || !weak->menu)
            return;
        QXTableView* table = weak->tableView;
        const QModelIndex index = table->indexAt(at);
        const int row = index.isValid() ? index.row() : -1;
        const int column = table->columnAt(at.x());
        weak->menuNeedsUpdate(weak->menu, row, column);
        if (!weak->menu->isEmpty())
            weak->menu->popup(table->viewport()->mapToGlobal(at));
    });
    if (proc_)
        loadRegions();
}

std::string QXKProcInfoMemoryController::sortKey(const std::string& identifier) const {
    return identifier == "size" ? "size_order" : identifier;
}

DicTableCell* QXKProcInfoMemoryController::makeCell(const std::string& identifier) {
    DicTableCell* cell = QXKDicTableController::makeCell(identifier);
    if (identifier == "address") {
        cell->font = monospacedFont();
    }
    return cell;
}

void QXKProcInfoMemoryController::controlTextDidChange(const QString& text) {
    searchM.word = text;
    refreshRows();
}

void QXKProcInfoMemoryController::searchTypeChanged() {
    searchM.type = popUpBtn && popUpBtn->currentIndex() >= 0 ? popUpBtn->currentText() : QString();
    refreshRows();
}

DicRowPtr QXKProcInfoMemoryController::rowOf(const ulumex_mmblock_info& mmblk, int32_t pid,
                                             MemBlock::RemoteRead remote, MemBlock::Budget budget) {
    auto row = std::make_shared<DicRow>();
    (*row)["object"] = std::make_shared<MemBlock>(mmblk, pid, std::move(remote), std::move(budget));
    (*row)["address"] = hex16(mmblk.address).toStdString();
    (*row)["pid"] = pid;
    (*row)["prot"] = Util::vmProtText(int32_t(mmblk.prot));
    (*row)["maxprot"] = Util::vmProtText(int32_t(mmblk.max_prot));
    (*row)["size"] = byteSizeText(double(mmblk.size));
    (*row)["size_order"] = uint32_t(mmblk.size);
    (*row)["sharemode"] = Util::shareModeName(int32_t(mmblk.share_mode));
    (*row)["path"] = fieldText(mmblk.path, sizeof mmblk.path);
    return row;
}

MemBlockPtr QXKProcInfoMemoryController::blockOf(const DicRow& row) {
    auto found = row.find("object");
    if (found == row.end())
        return nullptr;
    const auto* block = std::any_cast<MemBlockPtr>(&found->second);
    return block ? *block : nullptr;
}

std::optional<ns::Bytes> QXKProcInfoMemoryController::searchPattern(const QString& type,
                                                                    const QString& word) {
    if (word.isEmpty())
        return std::nullopt;
    if (type != QString::fromUtf8(kBinaryType)) {
        const QByteArray utf8 = word.toUtf8();
        return ns::Bytes(utf8.begin(), utf8.end());
    }
    QString digits = word;
    digits.remove(QRegularExpression(QStringLiteral("\\s")));
    if (digits.startsWith(QLatin1String("0x"), Qt::CaseInsensitive))
        digits.remove(0, 2);
    if (digits.isEmpty() || digits.size() % 2 != 0)
        return std::nullopt;
    ns::Bytes bytes;
    for (qsizetype i = 0; i < digits.size(); i += 2) {
        bool ok = false;
        const uint32_t value = digits.mid(i, 2).toUInt(&ok, 16);
        if (!ok)
            return std::nullopt;
        bytes.push_back(uint8_t(value));
    }
    return bytes;
}

void QXKProcInfoMemoryController::loadRegions() {
    const uint64_t load = startLoad();
    if (!proc_) {
        takeLoad(load);
        originDatas = DicRows{};
        refreshRows();
        return;
    }
    QPointer<QXKProcInfoMemoryController> weak(this);
    // The rows read what the app cannot read through this page's service reads.
    MemBlock::RemoteRead remote = [service = service_](int32_t pid, uint64_t address, void* buffer,
                                                       size_t length) {
        return service->read(pid, address, buffer, length);
    };
    // Only the newest load shows: a slow walk of an earlier process never replaces a later one.
    auto show = [weak, load, remote, budget = budget_](std::vector<ulumex_mmblock_info> records, int32_t pid) {
        DicRows rows;
        rows.reserve(records.size());
        for (const auto& r : records)
            rows.push_back(rowOf(r, pid, remote, budget));
        dispatch::mainQueue()->async([weak, load, rows = std::move(rows)]() mutable {
            if (!weak || !weak->takeLoad(load))
                return;
            weak->originDatas = std::move(rows);
            weak->refreshRows();
        });
    };
    const int32_t pid = proc_->pid();
    const OCUtil::MmblockSource source = regionSource();
    dispatch::globalQueue()->async([pid, source, show] {
        auto records = OCUtil::walkMmblocks(pid, source);
        if (!records.empty()) {
            show(std::move(records), pid);
            return;
        }
        // A link that loses the request ends the load as no connection does.
        auto proxy = LocalProcManager::proxy([show, pid] { show({}, pid); });
        if (!proxy) {
            show({}, pid);
            return;
        }
        proxy->mmblkInfoForPid(pid, [show, pid](QXKXpcPS::DataList reply) {
            XPCClient::decodeMmblocks(
                reply, [&](std::vector<ulumex_mmblock_info> list) { show(std::move(list), pid); });
        });
    });
}

void QXKProcInfoMemoryController::refreshRows() {
    if (searchPass_)
        searchPass_->ended = true;
    searchPass_ = nullptr;
    if (!originDatas || originDatas->empty()) {
        setRows(originDatas);
        return;
    }
    if (searchM.word.isEmpty())
        filterAndSortRows(*originDatas);
    else
        searchRegionContents(*originDatas);
}

void QXKProcInfoMemoryController::searchRegionContents(DicRows rows) {
    // The reads run on the page's reads queue, one region after another, so that the window goes on and a
    // later pass finds the bytes an earlier one read. Each region is searched as it is read; the filter then
    // finds the answers in the rows' blocks. Regions too large to keep, or past the page's budget, are
    // searched window by window by the filter itself. A word that gives no bytes to look for reads nothing.
    // Every pass that completes filters and sorts its rows once.
    QPointer<QXKProcInfoMemoryController> weak(this);
    // A pass of a search no longer in force stops at its next region and shows nothing.
    const std::optional<ns::Bytes> pattern = searchPattern(searchM.type, searchM.word);
    auto pass = std::make_shared<ServiceReads::Pass>();
    searchPass_ = pass;
    reads_->async([weak, rows = std::move(rows), pattern, pass] {
        ServiceReads::Scope scope(pass);
        for (const DicRowPtr& row : rows) {
            if (pass->ended || !pattern)
                break;
            MemBlockPtr block = row ? blockOf(*row) : nullptr;
            if (block && block->keepable())
                block->find(*pattern);
        }
        dispatch::mainQueue()->async([weak, rows, pass] {
            if (!weak)
                return;
            weak->contentPassesDone_ += 1;
            if (!pass->ended)
                weak->filterAndSortRows(rows, pass);
        });
    });
}

void QXKProcInfoMemoryController::filterAndSortRows(DicRows rows, ServiceReads::PassPtr pass) {
    const std::optional<ns::Bytes> pattern = searchPattern(searchM.type, searchM.word);
    std::function<bool(const DicRow&)> keep;
    if (!searchM.word.isEmpty()) {
        // Regions too large to keep are searched here, through the service under the search's pass; once the
        // search ended (a newer word, another process) nothing more is read and nothing kept.
        keep = [pattern, pass = pass ? pass : std::make_shared<ServiceReads::Pass>()](const DicRow& row) {
            if (!pattern || pass->ended)
                return false; // no bytes to look for (digits that are no bytes): nothing matches
            ServiceReads::Scope scope(pass);
            MemBlockPtr block = blockOf(row);
            return block && block->contains(*pattern, &pass->ended).value_or(false);
        };
    }
    QPointer<QXKProcInfoMemoryController> weak(this);
    filterAndSortAsync(std::move(rows), std::move(keep), [weak, pass](DicRows shown) {
        // A search ended while its rows were filtered kept only part of them: the newer search shows its own.
        if (!weak || (pass && pass->ended))
            return;
        weak->setRows(std::move(shown));
        const uint64_t unserved = pass ? pass->unserved.load() : 0;
        if (weak->serviceNote) {
            weak->serviceNote->setText(serviceNoteText(unserved));
            weak->serviceNote->setVisible(unserved > 0);
        }
    });
}

void QXKProcInfoMemoryController::menuNeedsUpdate(QMenu* contextMenu, int clickedRow, int clickedColumn) {
    contextMenu->clear();
    const int columnCount = tableView && tableView->model() ? tableView->model()->columnCount() : 0;
    if (clickedColumn < 0 || clickedRow < 0 || clickedColumn >= columnCount ||
        clickedRow >= numberOfRowsInTableView() || !tableDatas)
        return;
    const DicRowPtr& row = (*tableDatas)[size_t(clickedRow)];
    MemBlockPtr block = row ? blockOf(*row) : nullptr;
    if (!block || block->size() == 0)
        return;
    QPointer<QXKProcInfoMemoryController> weak(this);
    QAction* dump = contextMenu->addAction(QString::fromUtf8(kDumpTitle));
    connect(dump, &QAction::triggered, this, [weak, block] {
        if (weak)
            weak->protectionGate(block, &QXKProcInfoMemoryController::dumpRegion);
    });
    QAction* extract = contextMenu->addAction(QString::fromUtf8(kExtractTitle));
    connect(extract, &QAction::triggered, this, [weak, block] {
        if (weak)
            weak->protectionGate(block, &QXKProcInfoMemoryController::extractStrings);
    });
}

void QXKProcInfoMemoryController::protectionGate(MemBlockPtr block,
                                                 void (QXKProcInfoMemoryController::*action)(MemBlockPtr)) {
    if (protectionOff()()) {
        (this->*action)(std::move(block));
        return;
    }
    QPointer<QXKProcInfoMemoryController> weak(this);
    dispatch::mainQueue()->async([weak] {
        if (weak)
            weak->showAlert(QString::fromUtf8(kNeedsSipOff));
    });
}

void QXKProcInfoMemoryController::showAlert(const QString& message, const QString& detail) {
    Alert alert;
    alert.setMessageText(message);
    if (!detail.isEmpty())
        alert.setInformativeText(detail);
    const QIcon caution = NamedImage::icon(QStringLiteral("NSCaution"));
    if (!caution.isNull() && alert.window())
        alert.window()->setIconPixmap(caution.pixmap(48, 48));
    alert.runModal();
}

void QXKProcInfoMemoryController::actionDone() {
    actionsDone_ += 1;
}

void QXKProcInfoMemoryController::withRegionBytes(MemBlockPtr block,
                                                  std::function<void(bool, ServiceReads::PassPtr)> action) {
    // A menu action asks the service again, whatever a search found of it; it waits for it once at most.
    reads_->async([block, action = std::move(action), pass = std::make_shared<ServiceReads::Pass>()] {
        ServiceReads::Scope scope(pass);
        action(regionReadable(block), pass);
    });
}

void QXKProcInfoMemoryController::dumpRegion(MemBlockPtr block) {
    QPointer<QXKProcInfoMemoryController> weak(this);
    withRegionBytes(block, [weak, block](bool readable, ServiceReads::PassPtr pass) {
        dispatch::mainQueue()->async([weak, block, readable, pass] {
            if (!weak)
                return;
            if (!readable) {
                weak->showAlert(QString::fromUtf8(kReadFailed));
                weak->actionDone();
                return;
            }
            savePanel()(weak->view(), [weak, block, pass](QString path) {
                if (!weak)
                    return;
                if (path.isEmpty()) {
                    weak->actionDone();
                    return;
                }
                // Written beside the chosen file and renamed onto it: never a half file.
                dispatch::globalQueue()->async([weak, block, pass, path = path.toStdString()] {
                    ServiceReads::Scope scope(pass);
                    auto outcome = RegionFile::writeDump(
                        path, block->size(), [&block](uint64_t offset, void* buffer, size_t length) {
                            return block->read(offset, buffer, length);
                        });
                    dispatch::mainQueue()->async([weak, outcome] {
                        if (!weak)
                            return;
                        if (outcome.status == RegionFile::Status::readFailed)
                            weak->showAlert(QString::fromUtf8(kReadFailed));
                        else if (!outcome)
                            weak->showAlert(QString::fromUtf8(kWriteFailed),
                                            QString::fromStdString(outcome.detail));
                        weak->actionDone();
                    });
                });
            });
        });
    });
}

void QXKProcInfoMemoryController::extractStrings(MemBlockPtr block) {
    QPointer<QXKProcInfoMemoryController> weak(this);
    withRegionBytes(block, [weak, block](bool readable, ServiceReads::PassPtr) {
        RegionFile::Outcome outcome{RegionFile::Status::readFailed, {}};
        std::string path;
        if (readable) {
            path = RegionFile::stringsFilePath(block->mmblk.address);
            if (path.empty())
                outcome = RegionFile::Outcome{RegionFile::Status::writeFailed, "no private temporary folder"};
            else
                outcome = RegionFile::writeStrings(path, block->size(),
                                                   [&block](uint64_t offset, void* buffer, size_t length) {
                                                       return block->read(offset, buffer, length);
                                                   });
        }
        dispatch::mainQueue()->async([weak, outcome, path] {
            if (!weak)
                return;
            if (outcome) { // opened once it is written whole; a file that nothing could open is said
                const QString file = QString::fromStdString(path);
                Workspace::openFile(file, [weak, file] {
                    if (weak)
                        weak->showAlert(QString::fromUtf8(kOpenFailed),
                                        QString::fromUtf8(kOpenFailedDetail).arg(file));
                });
            } else if (outcome.status == RegionFile::Status::readFailed) {
                weak->showAlert(QString::fromUtf8(kReadFailed));
            } else {
                weak->showAlert(QString::fromUtf8(kWriteFailed), QString::fromStdString(outcome.detail));
            }
            weak->actionDone();
        });
    });
}
