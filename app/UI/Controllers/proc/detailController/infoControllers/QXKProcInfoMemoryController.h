#pragma once

#include "MemBlock.h"
#include "OCUtil.h"
#include "QXKDicTableController.h"
#include "QXKProcDetailProtocol.h"

#include "dispatch/Queue.h"

#include <QComboBox>
#include <QLabel>
#include <QMenu>
#include <QPointer>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

class QXSearchFeild;

// The memory page of the process details: one row per memory region of the shown process (start address,
// size, protection, share mode, the mapped file) and a content search that keeps only the regions whose bytes
// hold the searched text. A region's context menu dumps its bytes to a ".bin" file or lists its strings in a
// text file that then opens; both only while System Integrity Protection reads "disabled".
//
// The regions come from the app's own walk, else from the service; a region's bytes from the app's own read,
// else from the service. Each region is read at most once while its row lives (regions too large to keep are
// searched and written window by window from the process). Reads, the filter, the sort and the file writes
// run off the main thread. A search that leaves regions unread because the service is gone or does not
// answer says so in the bar above the table.
class QXKProcInfoMemoryController : public QXKDicTableController, public QXKProcDetailProtocol {
    Q_OBJECT
  public:
    static constexpr const char* kBinaryType = "二进制数据";
    static constexpr const char* kStringType = "字符串";

    struct searchModel {
        QString type = QString::fromUtf8(kBinaryType);
        QString word;
    };

    // The page's reads through the service, shared by its rows. Each user action (a search pass, a dump, a
    // strings extraction) reads under a pass of its own: once a call of the pass went unanswered for
    // serviceWait() or the link lost it, the rest of that pass does not ask the service and counts what it
    // left unread, so that a search over many regions the app cannot read waits once at most. The next action
    // asks again, and a pass that gives up late never touches another one.
    class ServiceReads {
      public:
        struct Pass {
            std::atomic<bool> givenUp{false};
            // Reads not served because there was no service, it was given up or it went away.
            std::atomic<uint64_t> unserved{0};
            // Set when the search of the pass is no longer in force: the pass reads on no further and stops
            // waiting for the service within a moment.
            std::atomic<bool> ended{false};
            bool refuse(bool giveUp);
        };
        using PassPtr = std::shared_ptr<Pass>;
        // The reads of this thread belong to `pass` while the scope lives.
        class Scope {
          public:
            explicit Scope(PassPtr pass);
            ~Scope();
            Scope(const Scope&) = delete;
            Scope& operator=(const Scope&) = delete;

          private:
            PassPtr pass_;
            Pass* was_;
        };
        // Reads another process's memory through the service, in pieces of at most what one reply carries;
        // waits for each reply. Never on the service's reply queue. Outside a pass the call is a pass of its
        // own.
        bool read(int32_t pid, uint64_t address, void* buffer, size_t length);
    };

    explicit QXKProcInfoMemoryController(QObject* parent = nullptr);
    ~QXKProcInfoMemoryController() override;

    QPointer<QComboBox> popUpBtn;
    QPointer<QXSearchFeild> searchField;
    QPointer<QWidget> topBar;
    QPointer<QMenu> menu;
    // Says how many regions the last search could not read because the service was not there.
    QPointer<QLabel> serviceNote;

    bool procNew = false;
    searchModel searchM;
    // The rows of the last load, in walk order, before search and sort; absent before the first load.
    std::optional<DicRows> originDatas;

    std::shared_ptr<QXKProcess> proc() const override { return proc_; }
    void setProc(std::shared_ptr<QXKProcess> proc) override;

    void loadView() override;
    void viewDidLoad() override;
    std::string sortKey(const std::string& identifier) const override;

    // The search field's text changed.
    void controlTextDidChange(const QString& text);
    // The search type chosen in the pop-up changed.
    void searchTypeChanged();

    // Walks the regions of `proc` off the main thread and replaces originDatas.
    void loadRegions();
    // Shows originDatas as they are, sorted, or through the content search.
    void refreshRows();
    // Reads the bytes of every region of the rows that has none yet (off the main thread), then filters and
    // sorts them once.
    void searchRegionContents(DicRows rows);
    // Filters the rows by the search and sorts them off the main thread, then shows them. With the content
    // pass of the search, the note tells how many regions that pass left unread.
    void filterAndSortRows(DicRows rows, ServiceReads::PassPtr pass = nullptr);

    // The context menu for a click on (row, column): empty outside the rows or on a region of size 0, else
    // "内存转存" and "提取字符串".
    void menuNeedsUpdate(QMenu* menu, int clickedRow, int clickedColumn);
    void dumpRegion(MemBlockPtr block);
    void extractStrings(MemBlockPtr block);

    // One row of a region; `remote` reads what the app cannot read itself, `budget` bounds what the rows keep.
    static DicRowPtr rowOf(const ulumex_mmblock_info& mmblk, int32_t pid, MemBlock::RemoteRead remote = {},
                           MemBlock::Budget budget = {});
    static MemBlockPtr blockOf(const DicRow& row);
    // The bytes a search looks for: the word's UTF-8 bytes for "字符串" (and any other type); for
    // "二进制数据" the word without its blanks read as hexadecimal digits, two per byte, an optional "0x" in
    // front. None for an empty word or digits that are no bytes.
    static std::optional<ns::Bytes> searchPattern(const QString& type, const QString& word);

    // What the tests replace: the app's own walk of a process's regions, where a save panel's path comes from
    // (an empty path is Cancel), and whether protection is off.
    static OCUtil::MmblockSource& regionSource();
    static std::function<void(QWidget* parent, std::function<void(QString)> done)>& savePanel();
    static std::function<bool()>& protectionOff();
    // The bytes the rows of one page keep at most, taken by a page when it is made: 1 GiB, or a quarter of
    // the machine's memory when that is less (the tests make it smaller).
    static std::atomic<uint64_t>& keptBudget();

    // How long one piece read through the service may take (30 s; the tests shorten it).
    static std::atomic<std::chrono::milliseconds>& serviceWait();
    // The note's text for a number of regions left unread.
    static QString serviceNoteText(uint64_t regions);

    // Content passes and loads begun and finished (tests wait on them).
    uint64_t contentPassesDone() const { return contentPassesDone_; }
    uint64_t loadsDone() const { return loadsFinished(); }
    // File actions finished (written, failed or cancelled).
    uint64_t actionsDone() const { return actionsDone_; }

  protected:
    DicTableCell* makeCell(const std::string& identifier) override;

  private:
    // Runs `action` with the block's bytes known (or not to be had), off the main thread, under a service
    // pass of its own that the action's later reads go on with: `readable` says whether the region can be
    // read, from kept bytes, from the process or through the service.
    void withRegionBytes(MemBlockPtr block, std::function<void(bool readable, ServiceReads::PassPtr)> action);
    void showAlert(const QString& message, const QString& detail = QString());
    void protectionGate(MemBlockPtr block, void (QXKProcInfoMemoryController::*action)(MemBlockPtr));
    void actionDone();

    std::shared_ptr<QXKProcess> proc_;
    const std::shared_ptr<ServiceReads> service_ = std::make_shared<ServiceReads>();
    // What this page's rows may still keep of their regions' bytes.
    const MemBlock::Budget budget_ = MemBlock::makeBudget(keptBudget());
    // The content pass of the search in force, if any: every refresh of the rows ends it, and a pass that
    // ended neither reads on nor shows its result.
    ServiceReads::PassPtr searchPass_;
    // The region reads of content passes and menu actions, one after another, so that a region is read once.
    dispatch::QueuePtr reads_;
    uint64_t contentPassesDone_ = 0;
    uint64_t actionsDone_ = 0;
};
