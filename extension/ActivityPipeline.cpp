#include "ActivityPipeline.h"

#include "ActionBudget.h"
#include "ActionMon.h"
#include "ActionRecorder.h"
#include "OCFilterDataProvider.h"
#include "ProcCache.h"
#include "ProcessManager.h"
#include "Server.h"
#include "networkextension/FilterProviderHost.h"

void ActivityPipeline::install() {
    auto& s = Server::shared();
    s.addMon = &ActivityPipeline::addMon;
    s.onStartMonitor = &ActivityPipeline::startMon;
    s.onPauseMonitor = &ActivityPipeline::pauseMon;
}

void ActivityPipeline::addMon() {
    auto& mon = ActionMon::shared();
    mon.addDelegate(ProcessManager::shared());
    mon.addDelegate(ActionRecorder::shared());
}

void ActivityPipeline::startMon(bool fresh) {
    auto& mon = ActionMon::shared();
    if (fresh) {
        mon.start();
        return;
    }
    if (mon.ocMon->error())
        mon.start();
    if (mon.monPause.load())
        mon.start();
}

void ActivityPipeline::pauseMon() {
    ActionRecorder::shared()->save.store(false);
    // The app's connection went: what waited for it goes too.
    ActionBudget::shared().discard();
    ActionMon::shared().pause();
    // Exits are not seen while paused: paths cached now may belong to pids that get reused.
    ProcCache::shared().clear();
}

void ActivityPipeline::runContentFilter() {
    ne::FilterProviderHost::shared().run([] { return OCFilterDataProvider::make(); }, std::chrono::milliseconds(500),
                                        {}, &ne::FlowSource::current());
}
