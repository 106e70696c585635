#pragma once

#include "QXKDicTableController.h"
#include "QXKProcDetailProtocol.h"

#include "ulumex.h"

#include <cstdint>
#include <optional>
#include <vector>

// The threads of a process: start address, name and run state, one row per thread, from the service
// (the app never lists threads itself). Every assignment of a process loads anew; a load's rows show only
// while it is the latest load, so a slow reply for a process shown before never replaces the current rows.
class QXKProcInfoThreadController : public QXKDicTableController, public QXKProcDetailProtocol {
    Q_OBJECT
  public:
    // State names by the 3-bit run state (0 to 5; 6 and 7 are "unknown").
    static const std::vector<QString>& threadStateNames();
    static const std::vector<TableColumnPtr>& threadColumns();
    // The row of one thread record.
    static DicRowPtr rowOf(const ulumex_thrd_info& thread);

    explicit QXKProcInfoThreadController(QObject* parent = nullptr);

    // The rows of the last load that counted, in the service's order; nothing before the first.
    std::optional<DicRows> originDatas;

    std::shared_ptr<QXKProcess> proc() const override { return proc_; }
    void setProc(std::shared_ptr<QXKProcess> proc) override;

    void loadThreads();
    // Sorts originDatas by the table's sort into tableDatas (off the main thread unless there is nothing).
    void sortRows();

    void viewDidLoad() override;

  protected:
    DicTableCell* makeCell(const std::string& identifier) override;

  private:
    void finishLoad(uint64_t load, int32_t pid, DicRows rows);
    std::shared_ptr<QXKProcess> proc_;
};
