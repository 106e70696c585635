#pragma once
// Pictures of the process tab's tests: the folder they go to, light and dark looks, and the tab's page (the
// split view of the process page over the info panel and the details) in a window of its own.

#include <QApplication>
#include <QDir>
#include <QPalette>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include "LocalProcManager.h"
#include "QXKProcessController.h"
#include "QXKProcessSplitController.h"
#include "Storyboard.h"
#include "SystemAppearance.h"
#include "VNTProcTableController.h"

#include "../uikit/DarkPalette.h"

namespace proctest {

inline QString screensDir() {
    const QString dir = QStringLiteral(TARVEX_PROC_SCREENS);
    QDir().mkpath(dir);
    return dir;
}

using testui::setAppearance;

inline void save(QWidget* window, const QString& name) {
    QTest::qWait(150);
    const QString path = screensDir() + "/" + name + ".png";
    EXPECT_TRUE(window->grab().save(path)) << path.toStdString();
}

// The tab's page inside the split view, in a window.
struct Page {
    ViewController* split = nullptr;
    QXKProcessController* tab = nullptr;
    QWidget* window = nullptr;
    explicit Page(std::shared_ptr<LocalProcManager> registry = nullptr) {
        split = Storyboard::storyboardWithName(QStringLiteral("Proc"))
                    ->instantiateControllerWithIdentifier(QStringLiteral("ProcMainController"));
        auto* splitController = qobject_cast<QXKProcessSplitController*>(split);
        EXPECT_NE(splitController, nullptr);
        tab = qobject_cast<QXKProcessController*>(splitController->splitViewItems().at(0));
        if (registry)
            tab->registry = registry;
        window = new QWidget();
        window->setWindowTitle(QStringLiteral("进程管理"));
        auto* layout = new QVBoxLayout(window);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(split->view());
        window->resize(1280, 760);
        window->show();
    }
    ~Page() {
        delete window;
        delete split;
    }
    VNTProcTableController& table() { return *tab->tableController; }
};

} // namespace proctest
