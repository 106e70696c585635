// The detail shell: the header follows the selection and hands the process to the embedded pages; only the
// visible page is told, a page learns of the process when it becomes visible, and "tabChanged" with anything
// but an index changes nothing.

#include "KEPLabel.h"
#include "ProcScenes.h"
#include "ProcTestSupport.h"
#include "QXKInfoTabViewController.h"
#include "QXKProcDetailController.h"
#include "SegmentedControl.h"
#include "Storyboard.h"

#include <QLabel>

using namespace proctest;

namespace {

// A page that records what it is handed.
class RecordingPage : public ViewController, public QXKProcDetailProtocol {
  public:
    std::vector<std::shared_ptr<QXKProcess>> handed;
    std::shared_ptr<QXKProcess> proc() const override { return handed.empty() ? nullptr : handed.back(); }
    void setProc(std::shared_ptr<QXKProcess> proc) override { handed.push_back(std::move(proc)); }
};

// The header with recording pages in place of the real ones; the real scenes come back afterwards.
struct ShellFixture {
    QXKProcDetailController* header = nullptr;
    QXKInfoTabViewController* tabs = nullptr;
    ShellFixture() {
        for (const QString& scene : QXKInfoTabViewController::pageScenes())
            Storyboard::registerScene<RecordingPage>(QStringLiteral("Proc"), scene);
        header = Storyboard::storyboardWithName(QStringLiteral("Proc"))
                     ->instantiate<QXKProcDetailController>(QStringLiteral("QXKProcDetailController"));
        header->view()->resize(700, 400);
        header->view()->show();
        tabs = header->findChild<QXKInfoTabViewController*>();
    }
    ~ShellFixture() {
        delete header;
        registerProcScenes();
    }
    RecordingPage& page(int i) { return *static_cast<RecordingPage*>(tabs->tabViewItems().at(size_t(i))); }
    void announce(const ProcNode::Ptr& node) {
        if (node)
            post(VNTProcTableController::kSeletedChanged, node);
        else
            post(VNTProcTableController::kSeletedChanged, {});
    }
    // Posts and lets the main queue's observers run.
    static void post(const char* name, std::any object) {
        ns::NotificationCenter::defaultCenter().post(name, std::move(object));
        QCoreApplication::processEvents();
    }
    void clickSegment(int i) {
        SegmentedControl* s = header->segment;
        const QPoint at = s->segmentRect(i).center();
        QTest::mouseClick(s, Qt::LeftButton, {}, at);
        QCoreApplication::processEvents();
    }
};

ProcNode::Ptr node(int32_t pid, const std::string& name) {
    auto n = std::make_shared<ProcNode>();
    n->updateFromAnother(*proc(pid, 1, name));
    return n;
}

} // namespace

TEST(DetailShell, AnnouncementsReachTheBarAndTheVisiblePageOnly) {
    ShellFixture f;
    ASSERT_NE(f.tabs, nullptr);
    ASSERT_EQ(f.tabs->tabViewItems().size(), 4u);
    EXPECT_EQ(f.header->segment->segmentCount(), 4);
    EXPECT_EQ(f.tabs->selectedTabViewItemIndex(), 0);

    auto bash = node(40, "bash");
    f.announce(bash);
    EXPECT_EQ(f.header->titleLbl->stringValue(), "bash");
    EXPECT_FALSE(f.header->icon->pixmap().isNull());
    // Through the split view's hand-over and through the tab controller's own observer: twice, same process.
    ASSERT_EQ(f.page(0).handed.size(), 2u);
    EXPECT_EQ(f.page(0).handed[0], bash);
    EXPECT_EQ(f.page(0).handed[1], bash);
    EXPECT_TRUE(f.page(1).handed.empty());

    // The threads page learns of the process when its segment is chosen, and the first page again on return.
    f.clickSegment(1);
    EXPECT_EQ(f.tabs->selectedTabViewItemIndex(), 1);
    ASSERT_EQ(f.page(1).handed.size(), 1u);
    EXPECT_EQ(f.page(1).handed[0], bash);
    auto vim = node(41, "vim");
    f.announce(vim);
    EXPECT_EQ(f.page(1).proc(), vim);
    EXPECT_EQ(f.page(0).handed.size(), 2u); // hidden: not told
    f.clickSegment(0);
    EXPECT_EQ(f.page(0).proc(), vim);
    EXPECT_EQ(f.page(0).handed.size(), 3u);

    // "tabChanged" with a text changes nothing; with an index it selects.
    f.post(QXKProcDetailController::kTabChanged, std::string("2"));
    EXPECT_EQ(f.tabs->selectedTabViewItemIndex(), 0);
    f.post(QXKProcDetailController::kTabChanged, 3);
    EXPECT_EQ(f.tabs->selectedTabViewItemIndex(), 3);
    EXPECT_EQ(f.page(3).proc(), vim);

    // No process: the bar empties and the visible page is handed none.
    f.announce(nullptr);
    EXPECT_EQ(f.header->titleLbl->stringValue(), "");
    EXPECT_TRUE(f.header->icon->pixmap().isNull());
    ASSERT_FALSE(f.page(3).handed.empty());
    EXPECT_EQ(f.page(3).proc(), nullptr);

    // A process without a path shows its name and no icon, not the previous process's.
    auto bare = node(42, "kworker");
    bare->setPath(std::nullopt);
    f.announce(vim);
    f.announce(bare);
    EXPECT_EQ(f.header->titleLbl->stringValue(), "kworker");
    EXPECT_TRUE(f.header->icon->pixmap().isNull());
}

TEST(DetailShell, AMissingPageKeepsItsPlace) {
    // Without the memory page's scene an empty page stands in its place, so segment i stays page i.
    Storyboard::registerScene(QStringLiteral("Proc"), QStringLiteral("QXKProcInfoMemoryController"),
                              [] { return static_cast<ViewController*>(nullptr); });
    QXKInfoTabViewController tabs;
    registerProcScenes();
    ASSERT_EQ(tabs.tabViewItems().size(), 4u);
    EXPECT_EQ(QXKProcDetailProtocol::of(tabs.tabViewItems()[3]), nullptr);
    tabs.setSelectedTabViewItemIndex(3);
    EXPECT_EQ(tabs.selectedTabViewItemIndex(), 3);
}
