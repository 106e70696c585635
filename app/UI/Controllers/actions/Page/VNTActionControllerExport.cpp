// The activity page's export: the shown records written to a text file behind a progress sheet.

#include "VNTActionController.h"

#include "Alert.h"
#include "AppCache.h"
#include "CoalescedProgress.h"
#include "ExportFile.h"
#include "ExportLines.h"
#include "Filter.h"
#include "QXKATableController.h"

#include <QDir>
#include <QFileDialog>

#include <mutex>

namespace {

std::mutex gSavePanelLock;
VNTActionController::SavePanel gSavePanel;

std::optional<QString> defaultSavePanel(QWidget* parent) {
    QFileDialog dialog(parent, QStringLiteral("导出"), QDir::homePath());
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setNameFilter(QStringLiteral("*.txt"));
    dialog.setDefaultSuffix(QStringLiteral("txt"));
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return std::nullopt;
    return dialog.selectedFiles().first();
}

// The export hands the file its lines in pieces of about this size (the progress moves once a piece).
constexpr size_t kExportChunkBytes = 1 << 20;

} // namespace

void VNTActionController::setSavePanel(SavePanel panel) {
    std::lock_guard<std::mutex> hold(gSavePanelLock);
    gSavePanel = std::move(panel);
}

void VNTActionController::exportList() {
    SavePanel panel;
    {
        std::lock_guard<std::mutex> hold(gSavePanelLock);
        panel = gSavePanel;
    }
    const std::optional<QString> path = panel ? panel(view()->window()) : defaultSavePanel(view()->window());
    if (!path || path->isEmpty())
        return;
    QPointer<VNTActionController> weak(this);
    const QString chosen = *path;
    dispatch::mainQueue()->after(0.2, [weak, chosen] {
        if (weak)
            weak->beginExport(chosen);
    });
}

void VNTActionController::beginExport(const QString& path) {
    if (!tableController)
        return;
    auto file = std::make_shared<ExportFile>();
    if (!file->open(path.toStdString())) {
        const QString error = QString::fromStdString(file->error());
        Alert alert;
        alert.setMessageText(error);
        alert.runModal();
        emit exportFinished(error);
        return;
    }
    presentProgressSheet();
    std::shared_ptr<CoalescedProgress> progress = progressOnSheet();
    std::shared_ptr<Filter> data = tableController->tableData;
    std::vector<TableColumnPtr> columns = tableController->columns;
    QPointer<VNTActionController> weak(this);
    dispatch::globalQueue()->async([weak, data, columns, file, progress] {
        const bool ok = writeExport(*data, columns, *file, [progress](double v) { progress->post(v); }) &&
                        file->commit();
        const QString error = ok ? QString() : QString::fromStdString(file->error());
        dispatch::mainQueue()->async([weak, error] {
            if (!weak)
                return;
            weak->dismissProgressSheet();
            if (!error.isEmpty()) {
                Alert alert;
                alert.setMessageText(error);
                alert.runModal();
            }
            emit weak->exportFinished(error);
        });
    });
}

std::string VNTActionController::exportHeader(const std::vector<TableColumnPtr>& columns) {
    std::string header;
    for (size_t i = 0; i < columns.size(); ++i) {
        if (i)
            header += ",\t";
        header += columns[i]->title;
    }
    return header;
}

bool VNTActionController::writeExport(LineData& data, const std::vector<TableColumnPtr>& columns,
                                      ExportFile& file, const std::function<void(double)>& progress) {
    int64_t count = data.count();
    if (!file.write(exportHeader(columns) + "\n"))
        return false;
    // The lines are read from the records in place; nothing of the table (its cache, its icons) is used off the
    // main thread, and the process name is the app cache's thread-safe part, asked once per program. The name is
    // taken once the cache has looked at the program file, as the table shows it; when a file system does not
    // answer within a second, the names of this export are those read from the paths from then on.
    ExportLines lines(columns, [stalled = false](const std::string& programPath) mutable {
        auto entry = AppCache::shared().app(QString::fromStdString(programPath));
        if (!stalled && !entry->waitComplete(std::chrono::seconds(1)))
            stalled = true;
        return entry->name().toStdString();
    });
    std::string chunk;
    chunk.reserve(kExportChunkBytes + 8192);
    // Each record is asked for a row ahead, and its first lines fetched into the cache meanwhile (a row that
    // was not there yet when the one before it was written is asked for again).
    const qxk_uvetra_moninfo* next = nullptr;
    for (int64_t i = 0; i < count; ++i) {
        const qxk_uvetra_moninfo* record = next ? next : data.line(i);
        next = i + 1 < count ? data.line(i + 1) : nullptr;
        ExportLines::prefetch(next);
        lines.append(chunk, record);
        count = data.count();
        if (chunk.size() >= kExportChunkBytes) {
            if (!file.write(chunk))
                return false;
            chunk.clear();
            if (progress)
                progress(double(i + 1) / double(std::max<int64_t>(count, 1)));
        }
    }
    if (!chunk.empty() && !file.write(chunk))
        return false;
    if (progress)
        progress(1.0);
    return true;
}
