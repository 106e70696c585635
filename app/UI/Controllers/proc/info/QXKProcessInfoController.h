#pragma once

#include "QXKProcDetailProtocol.h"
#include "ViewController.h"

#include "foundation/NotificationCenter.h"

#include <QLabel>
#include <QPointer>
#include <QTimer>

#include <cstdint>
#include <memory>
#include <vector>

class CloseableAlert;
class KEPLabel;
class LayoutView;
class SVGImageButton;
class UsageView;

// The selected process at a glance: its icon, pid and user, its memory and CPU use over the last 60 seconds
// (polled from the service each second), and the buttons pause/resume and quit. It follows the process
// table's selection and tells the registry and the table what it changed ("LocalProcManager_oneUpdated"
// after a pause or resume, "LocalProcManager_deleteUpdate" after a quit).
//
// Replies are matched to what they were asked for: a sample that arrives after another process was shown is
// dropped, and a sample without a divisor (no CPU count, no memory size) is never drawn. The app itself, its
// service and the display server (known by pid and executable) are neither paused nor quit; for init and the
// service, which the service never signals, the buttons are greyed out.
class QXKProcessInfoController : public ViewController, public QXKProcDetailProtocol {
    Q_OBJECT
  public:
    static constexpr int kWindowLength = 60;
    // Our signal numbers: stop and continue.
    static constexpr int32_t kSigStop = 17;
    static constexpr int32_t kSigCont = 19;
    static constexpr uint32_t kStateRunning = 2;
    static constexpr uint32_t kStateSleeping = 3;
    static constexpr uint32_t kStateStopped = 4;

    explicit QXKProcessInfoController(QObject* parent = nullptr);
    ~QXKProcessInfoController() override;

    QPointer<QLabel> icon;
    QPointer<SVGImageButton> pauseBtn;
    QPointer<SVGImageButton> stopBtn;
    QPointer<KEPLabel> pidCLbl;
    QPointer<KEPLabel> userCLbl;
    QPointer<UsageView> memView;
    QPointer<UsageView> cpuView;
    QPointer<LayoutView> memCView;
    QPointer<LayoutView> cpuCView;

    QPointer<QTimer> timer;
    int64_t physical_memory = 0;
    int32_t ncpu = 0;
    std::vector<double> memUsage;
    std::vector<double> cpuUsage;
    std::vector<ns::NotificationCenter::Token> notifications;
    // The pid whose samples the windows hold.
    int32_t pid = 0;

    std::shared_ptr<QXKProcess> proc() const override { return proc_; }
    void setProc(std::shared_ptr<QXKProcess> proc) override;

    // Shows `proc`: icon, labels, buttons; a new pid starts both graphs anew.
    void refresh();
    // The timer's tick: asks the service for the memory and CPU figures of the process shown.
    void poll();
    // Pauses a running process or resumes a stopped one, through the service.
    void togglePause();
    // Asks whether to quit the process shown, and quits it as answered.
    void confirmQuit();
    // Whether the panel may pause or quit the process: never the app itself, its service or the display
    // server, nor a process of the user "_windowserver".
    bool canSuspend(const QXKProcess& process) const;
    // Whether the panel offers to act on the process at all: the service refuses every signal to init (pid
    // 1) and to itself, so for these both buttons are greyed out.
    static bool offersActions(const QXKProcess& process);

    // The image names the pause button shows ("暂停进程" or "启动进程") and whether it is enabled.
    QString pauseImage() const { return pauseImage_; }

    // Samples asked for and samples drawn (tests wait on them).
    uint64_t samplesAsked() const { return asked_; }
    uint64_t samplesDrawn() const { return drawn_; }

    void loadView() override;
    void viewDidLoad() override;

  private:
    void resetWindow(std::vector<double>& window, UsageView* view);
    void addSample(std::vector<double>& window, UsageView* view, double value);
    void setPauseImage(const QString& name);
    // Shows the warning sheet "警告！" with the process's name followed by `reason`.
    void showRefusal(const QXKProcess& process, const QString& reason);
    // Quits with the answer of the sheet: 1000 quit, 1001 force quit.
    void quit(const std::shared_ptr<QXKProcess>& process, int answer);

    std::shared_ptr<QXKProcess> proc_;
    QString pauseImage_;
    // One more for every pid shown: replies asked for an earlier one are dropped.
    uint64_t shown_ = 0;
    uint64_t asked_ = 0;
    uint64_t drawn_ = 0;
    std::unique_ptr<CloseableAlert> alert_;
};
