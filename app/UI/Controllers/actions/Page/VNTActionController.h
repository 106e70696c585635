#pragma once

#include "DataUpdate.h"
#include "LocalMap.h"
#include "QXKXpcPS.h"
#include "TableColumn.h"
#include "ViewController.h"
#include "foundation/NotificationCenter.h"

#include <QCheckBox>
#include <QDialog>
#include <QLabel>
#include <QPointer>
#include <QTimer>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class CoalescedProgress;
class ExportFile;
class FilterViewController;
class LineData;
class NSSegmentedControl;
class PorgressViewController;
class QXKATableController;
class STBContainer;
class SplitViewController;
class StatusButton;

// The activity tab's page: switches recording in the service on and off, keeps the activity table current
// with a 0.1 s refresh while recording, shows the stored, shown, lost and state counters, clears the list
// after a confirmation, opens the filter editor as a pane under the table and refilters behind a progress
// sheet when the user applies a filter, and exports the shown records to a text file. The records live in the
// record store and are seen through the table's filter; the page holds none. Everything runs on the main
// thread.
class VNTActionController : public ViewController {
    Q_OBJECT
  public:
    // The error domain and code of a monitor refused for want of permission (opens the permission guide).
    static constexpr const char* kEsErrorDomain = "EndpointSecurity.es_new_client_result_t";
    static constexpr int64_t kNotPermitted = 4;
    static constexpr int kRefreshMs = 100;

    // Where the page finds the service's request proxy (the app's client unless a test replaces it).
    using ProxySource = std::function<std::shared_ptr<QXKXpcPS>()>;
    static void setProxySource(ProxySource source);
    // The save panel of the export: the chosen path, or nothing when cancelled (tests replace it).
    using SavePanel = std::function<std::optional<QString>(QWidget* parent)>;
    static void setSavePanel(SavePanel panel);

    explicit VNTActionController(QObject* parent = nullptr);
    ~VNTActionController() override;

    QPointer<StatusButton> exportBtn;
    QPointer<NSSegmentedControl> monBtn;
    QPointer<NSSegmentedControl> clearBtn;
    QPointer<NSSegmentedControl> filterBtn;
    QPointer<QCheckBox> autoscrollBtn;
    QPointer<QLabel> allActionCount;
    QPointer<QLabel> showActionCount;
    // Records missing from the list: lost on their way since recording started or the list was cleared.
    QPointer<QLabel> lostActionCount;
    QPointer<QLabel> monState;
    QPointer<STBContainer> container;
    const std::shared_ptr<LocalMap> recorder;
    QPointer<QTimer> timer;
    QPointer<QXKATableController> tableController;
    QPointer<FilterViewController> filterController;
    QPointer<SplitViewController> splitController;
    // The progress sheet on screen (a refilter or an export), if any.
    QPointer<PorgressViewController> progressSheet;

    void loadView() override;
    void viewDidLoad() override;

    void setupControls();
    // Asks the service to record or to stop. The switch shows recording only once the service has confirmed a
    // start.
    void setMonitoring(bool on);
    void startReplied(bool ok, const std::optional<ns::Error>& error);
    void stopReplied(bool ok);
    // A start was asked for and is not answered yet.
    bool startPending() const;
    void openDiskAccessGuide();
    void startTimer();
    void stopTimer();
    // DataUpdate (any thread): raises the flag that the next tick reads.
    void update();
    bool needUpdate() const;
    // One tick of the refresh timer.
    void tick();
    void refreshTable(bool full);
    // Once the store has taken in every record received so far (stored, or dropped and counted) and the
    // filter has examined them, refreshes the table and the counters one last time: after a confirmed stop no
    // tick follows, while the records that were on their way still go in.
    void refreshWhenAllIsIn();
    void updateCounters();
    void confirmClear();
    void showFilter();
    void addFilterPane(FilterViewController* editor);
    void applyFilter(FilterViewController* editor);
    void runFilter();
    void hideFilter();
    void exportList();
    // Starts the export to a path behind the progress sheet (the save panel's answer).
    void beginExport(const QString& path);
    void findTableController(ViewController* controller);

    // Writes the header and one line per record of `data` (its count read again after every row, so records
    // that arrive meanwhile are written too); `progress` gets the fraction done. Any thread. False when a
    // write failed (the file's error() tells why).
    static bool writeExport(LineData& data, const std::vector<TableColumnPtr>& columns, ExportFile& file,
                            const std::function<void(double)>& progress);
    static std::string exportHeader(const std::vector<TableColumnPtr>& columns);

  signals:
    // An export ended: its error text, empty when the file was written.
    void exportFinished(const QString& error);

  private:
    // The page's listener on the table's filter: raises one flag that the refresh timer takes, whatever
    // thread the filter tells it on.
    class Listener : public DataUpdate {
      public:
        void update() override { needUpdate.store(true); }
        std::atomic<bool> needUpdate{false};
    };
    void presentProgressSheet();
    void dismissProgressSheet();
    // Progress of long work, shown on the progress sheet that is on screen (nothing without one).
    std::shared_ptr<CoalescedProgress> progressOnSheet() const;
    // The service's proxy; with `onLinkError`, whose calls run it when the service went before answering.
    std::shared_ptr<QXKXpcPS> proxy(std::function<void()> onLinkError = nullptr) const;
    void showRecording(bool recording);
    void requestStop();
    void startLost();
    // The service told how many records of the last recording never arrived (the connection had ended):
    // the counters show them.
    void observeDroppedActions();
    int64_t storedCount() const;

    std::shared_ptr<Listener> listener_;
    ns::NotificationCenter::Token connectionToken_ = 0;
    ns::NotificationCenter::Token droppedToken_ = 0;
    // The last start asked for (a reply to an earlier one is not taken), and whether it is still on its way.
    uint64_t startRequest_ = 0;
    bool starting_ = false;
    QPointer<QDialog> sheetWindow_;
};
