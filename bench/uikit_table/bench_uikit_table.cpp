// Paint time of one visible page of a 5,000-row table: the text cells' delegate with a live search
// highlight, beside the same table painted by a plain QStyledItemDelegate (the baseline). Each
// iteration scrolls to the next page and paints the viewport into an image. The last line prints
// highlight / plain (target: within 2x).
#include "QXTableView.h"
#include "TextCellDelegate.h"

#include <QApplication>
#include <QImage>
#include <QPainter>
#include <QScrollBar>
#include <QStandardItemModel>
#include <QStyledItemDelegate>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <memory>

#include "BenchFigures.h"

namespace {

constexpr int kRows = 5000;

std::unique_ptr<QStandardItemModel> makeModel() {
    auto model = std::make_unique<QStandardItemModel>(kRows, 3);
    for (int row = 0; row < kRows; ++row) {
        model->setData(model->index(row, 0), QStringLiteral("com.apple.process-%1-kernel-helper").arg(row));
        model->setData(model->index(row, 1), QString::number(100 + row));
        model->setData(
            model->index(row, 2),
            QStringLiteral("/System/Library/PrivateFrameworks/Kernel%1.framework/Versions/A/XPCServices/"
                           "helper.xpc/Contents/MacOS/helper")
                .arg(row % 97));
    }
    return model;
}

void paintPages(benchmark::State& state, QAbstractItemDelegate* delegate) {
    auto model = makeModel();
    QXTableView table;
    table.setModel(model.get());
    table.setItemDelegate(delegate);
    table.setColumnWidth(0, 260);
    table.setColumnWidth(1, 70);
    table.setColumnWidth(2, 420);
    table.resize(800, 600);
    table.show();
    QApplication::processEvents();
    QImage image(table.viewport()->size(), QImage::Format_ARGB32_Premultiplied);
    QScrollBar* bar = table.verticalScrollBar();
    const int page = table.viewport()->height();
    int position = 0;
    for (auto _ : state) {
        position = (position + page) % (bar->maximum() + 1);
        bar->setValue(position);
        QPainter painter(&image);
        table.viewport()->render(&painter);
        painter.end();
        benchmark::DoNotOptimize(image.constBits());
    }
    state.counters["rows_per_page"] = page / table.rowHeight();
    state.SetItemsProcessed(state.iterations());
}

void BM_PlainDelegate(benchmark::State& state) {
    QStyledItemDelegate delegate;
    paintPages(state, &delegate);
}
BENCHMARK(BM_PlainDelegate)->Unit(benchmark::kMicrosecond);

void BM_HighlightDelegate(benchmark::State& state) {
    TextCellDelegate delegate;
    delegate.edge.left = 7;
    delegate.searchString = QStringLiteral("kernel"); // a hit in two of three columns of every row
    paintPages(state, &delegate);
}
BENCHMARK(BM_HighlightDelegate)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    FigureReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const double plain = reporter.real("BM_PlainDelegate"), highlight = reporter.real("BM_HighlightDelegate");
    reportFigure("table page paint with a search highlight beside a plain delegate", highlight / 1000, plain / 1000,
                 "ms", atMost(2));
    benchmark::Shutdown();
    return 0;
}
