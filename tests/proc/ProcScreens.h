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

namespace proctest {

inline QString screensDir() {
    const QString dir = QStringLiteral(TARVEX_PROC_SCREENS);
    QDir().mkpath(dir);
    return dir;
}

// Light or dark: the application's palette and the appearance the named colours follow.
inline void setAppearance(bool dark) {
    static const QPalette light = QApplication::palette();
    SystemAppearance::setDarkOverride(dark);
    if (!dark) {
        QApplication::setPalette(light);
        return;
    }
    QPalette p;
    p.setColor(QPalette::Window, QColor(40, 40, 42));
    p.setColor(QPalette::WindowText, QColor(230, 230, 230));
    p.setColor(QPalette::Base, QColor(30, 30, 32));
    p.setColor(QPalette::AlternateBase, QColor(44, 44, 46));
    p.setColor(QPalette::Text, QColor(230, 230, 230));
    p.setColor(QPalette::Button, QColor(58, 58, 60));
    p.setColor(QPalette::ButtonText, QColor(230, 230, 230));
    p.setColor(QPalette::Highlight, QColor(10, 95, 200));
    p.setColor(QPalette::HighlightedText, Qt::white);
    p.setColor(QPalette::PlaceholderText, QColor(140, 140, 140));
    QApplication::setPalette(p);
}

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
