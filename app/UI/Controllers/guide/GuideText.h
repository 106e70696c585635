#pragma once

#include <QString>
#include <QTabWidget>

// The page of a guide's instruction tabs: a heading, the steps, and the two buttons of the guide.
namespace guide {

// Adds an instruction tab with the heading and the step text.
void addInstructionTab(QTabWidget* tabs, const QString& tabTitle, const QString& heading,
                       const QString& steps);

// Shows the command that an administrator runs when the desktop cannot ask for the password itself.
void showPrivilegedCommand(QWidget* parent, const QString& command);

} // namespace guide
