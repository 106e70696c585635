#pragma once

#include "QXKProcess.h"
#include "QXTextField.h"
#include "ViewController.h"
#include "WrappingTextField.h"

#include <QLabel>
#include <QPointer>

#include <memory>

class LocalProcManager;

// The process pane of the detail window: the process that caused the record, as the process registry knew it
// at the record's time: its icon, names, the package that installed its program (or its bundle's copyright),
// version, paths, command line, ids, architecture, session, start time, state and user.
class ADWProcController : public ViewController {
    Q_OBJECT
  public:
    explicit ADWProcController(QObject* parent = nullptr);

    QPointer<QLabel> icon;
    QPointer<QXTextField> name;
    QPointer<QXTextField> domain;
    QPointer<QXTextField> lineName;
    QPointer<QXTextField> version;
    QPointer<WrappingTextField> path;
    QPointer<WrappingTextField> cmd;
    QPointer<QXTextField> pid;
    QPointer<QXTextField> cpu;
    QPointer<QXTextField> ppid;
    QPointer<QXTextField> sessionId;
    QPointer<QXTextField> launchTime;
    QPointer<QXTextField> state;
    QPointer<QXTextField> user;
    QPointer<WrappingTextField> currentPath;
    QPointer<QXTextField> TCP_send;
    QPointer<QXTextField> TCP_receive;
    QPointer<QXTextField> UDP_send;
    QPointer<QXTextField> UDP_receive;
    // The process shown: a copy, taken when it was handed over.
    std::shared_ptr<QXKProcess> proc;

    void loadView() override;
    void viewDidLoad() override;
    // Fills the fields from `proc`; nothing without it or before the view is loaded (the fields keep their
    // texts).
    void update();

    // The session of the process, asked only while it is still the registry's live process of its pid (a
    // later process may have taken the pid); -1 otherwise or when the call fails.
    static int64_t sessionOf(const QXKProcess& process, LocalProcManager& registry);
};
