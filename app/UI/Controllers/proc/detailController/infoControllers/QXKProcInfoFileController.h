#pragma once

#include "QXKDicTableController.h"
#include "QXKProcDetailProtocol.h"

#include "ulumex.h"

#include <QPointer>

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

class QXSearchFeild;

// The open files of a process: the kind of object behind each descriptor and its path, narrowed by a search
// of the paths in the app's search mode. The app lists the descriptors itself first and asks the service
// only when it cannot. Only a different process loads anew; a load's rows show only while it is the latest
// load, so a slow answer for a process shown before never replaces the current rows.
class QXKProcInfoFileController : public QXKDicTableController, public QXKProcDetailProtocol {
    Q_OBJECT
  public:
    // The app's own listing of a pid's descriptors; nothing when it cannot list them.
    using LocalLister = std::function<std::optional<std::vector<ulumex_fd_info>>(int32_t pid)>;

    class searchModel {
      public:
        QString word;
    };

    static const std::vector<TableColumnPtr>& fileColumns();
    static DicRowPtr rowOf(const ulumex_fd_info& descriptor);
    // Whether a path passes the search word in a search mode (0 contains, 1 ignoring case, 2 pattern; an
    // invalid pattern keeps every path).
    static bool matches(const QString& path, const QString& word, int mode);
    // The listing through ulumex_list_fds (the default), and a replacement for tests (none restores it).
    static std::optional<std::vector<ulumex_fd_info>> listFds(int32_t pid);
    static void setLocalLister(LocalLister lister);

    explicit QXKProcInfoFileController(QObject* parent = nullptr);

    QPointer<QWidget> topBar;
    QPointer<QXSearchFeild> searchField;
    bool procNew = false;
    searchModel searchM;
    std::optional<DicRows> originDatas;

    std::shared_ptr<QXKProcess> proc() const override { return proc_; }
    void setProc(std::shared_ptr<QXKProcess> proc) override;

    void loadFiles();
    void filterAndSort();
    // The search field's text changed.
    void controlTextDidChange();

    void loadView() override;
    void viewDidLoad() override;

  private:
    void finishLoad(uint64_t load, int32_t pid, DicRows rows);
    std::shared_ptr<QXKProcess> proc_;
};
