#pragma once

#include "QXKProcDetailProtocol.h"
#include "ViewController.h"

#include <QPointer>
#include <QString>

#include <string>
#include <vector>

class KEPLabel;
class ProcInfoLine;
class XibScrollView;

// The base information of a process: its display name, then nine caption/value lines (pid, resident and
// virtual memory, parent, user, process group shown by its leader's name, thread count, path and command
// line). It reads the record it is handed and, for the group's leader, the registry's live table. A process
// that lacks a text shows an empty value there, never the previous process's.
class QXKProcBaseInfoDetailController : public ViewController, public QXKProcDetailProtocol {
    Q_OBJECT
  public:
    struct LineSpec {
        const char* key;
        QString name;
    };
    // The nine lines, in order: property name and caption.
    static const std::vector<LineSpec>& baseInfoLines();

    explicit QXKProcBaseInfoDetailController(QObject* parent = nullptr);
    ~QXKProcBaseInfoDetailController() override;

    QPointer<KEPLabel> nameLbl;
    QPointer<QWidget> container;
    QPointer<XibScrollView> scrollView;
    std::vector<ProcInfoLine*> infoLines;

    std::shared_ptr<QXKProcess> proc() const override { return proc_; }
    void setProc(std::shared_ptr<QXKProcess> proc) override;

    void updateInfo();
    void buildLines();

    // The value text of a line (tests read it).
    QString valueOf(const std::string& key) const;
    // The text of the group line for a group id, from the registry's live table.
    static QString groupText(int32_t pgid);

    void loadView() override;
    void viewDidLoad() override;

  private:
    std::shared_ptr<QXKProcess> proc_;
};
