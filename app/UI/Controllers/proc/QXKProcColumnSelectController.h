#pragma once

#include "ProcColumnType.h"
#include "ViewController.h"

#include <QPointer>

#include <functional>
#include <map>
#include <string>
#include <vector>

class QAbstractButton;
class QCheckBox;
class QPushButton;
class UserButton;

// The column chooser of the process table: one check box per column in three groups (base, memory, bytes),
// one check box per group, cancel and confirm. It works on a copy of the table's list of shown columns:
// a click removes a shown column or appends a hidden one (a group adds its columns in group order), the
// process name is always shown, confirm reports the list through didChange and closes, cancel and the
// window's close button only close.
class QXKProcColumnSelectController : public ViewController {
    Q_OBJECT
  public:
    explicit QXKProcColumnSelectController(QObject* parent = nullptr);

    QPointer<UserButton> procName, procID, ppid, user, path, threads, sandbox, restricted;
    QPointer<UserButton> Vmemory, realMemory, writeBytes, readBytes;
    QPointer<QCheckBox> base, memoryT, bytesT;
    QPointer<QPushButton> cancelBtn, sureBtn;

    // The working list of shown column names, set by the opener before the view loads.
    std::vector<std::string> showColumns;
    std::function<void(const std::vector<std::string>&)> didChange;
    std::map<ProcColumnType, std::vector<QPointer<UserButton>>> uiDic;
    std::map<ProcColumnType, QPointer<QCheckBox>> tyDic;

    void loadView() override;
    void viewDidLoad() override;
    void viewWillAppear() override;

    void toggle(UserButton* button);
    void setGroup(std::optional<ProcColumnType> group, Qt::CheckState state);
    void refreshStates();
    void close();
    void confirm();

    // The state that the cancel button carries (all columns shown, none, or some).
    Qt::CheckState cancelState() const { return cancelState_; }

  private:
    Qt::CheckState cancelState_ = Qt::Unchecked;
};
