#pragma once

#include <QMenu>
#include <QObject>
#include <QWidget>

// The target of the application menu: the about and update windows, quitting, and the maker's web page.
class MenuDelegate : public QObject {
    Q_OBJECT
  public:
    explicit MenuDelegate(QObject* parent = nullptr);

    // Each call opens a new window and answers it.
    QWidget* about(QObject* sender = nullptr);
    QWidget* checkUpdate(QObject* sender = nullptr);
    void quit(QObject* sender = nullptr);
    void help(QObject* sender = nullptr);

    // The application menu wired to the four actions (owned by `parent`).
    QMenu* makeApplicationMenu(QWidget* parent);

  private:
    QWidget* openToolWindow(const QString& identifier, std::uint64_t styleMask);
};
