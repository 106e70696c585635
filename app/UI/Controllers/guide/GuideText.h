#pragma once

#include <QPushButton>
#include <QString>
#include <QTabWidget>
#include <QWidget>

// The page of a guide: its instruction tabs (a heading and the steps) and its two buttons.
namespace guide {

// Adds an instruction tab with the heading and the step text.
void addInstructionTab(QTabWidget* tabs, const QString& tabTitle, const QString& heading,
                       const QString& steps);

// A guide's page: the graphical and the terminal instruction tabs, and below them the "稍后"
// button and the button of the guide's action (checkable, named "openPreferenceButton").
struct Page {
    QWidget* root;
    QTabWidget* tabs;
    QPushButton* later;
    QPushButton* action;
};
Page makePage(const QString& heading, const QString& graphicalSteps, const QString& terminalSteps,
              const QString& actionTitle);

// Shows the command that an administrator runs when the desktop cannot ask for the password itself.
void showPrivilegedCommand(QWidget* parent, const QString& command);

} // namespace guide
