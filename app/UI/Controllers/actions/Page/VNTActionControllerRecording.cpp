// The activity page's recording switch: asks the service to record or to stop, and shows recording only once
// the service has confirmed a start.

#include "VNTActionController.h"

#include "Alert.h"
#include "NSSegmentedControl.h"
#include "ServiceAlert.h"
#include "Storyboard.h"
#include "XPCClient.h"

#include <QVBoxLayout>

void VNTActionController::showRecording(bool recording) {
    if (!monBtn)
        return;
    monBtn->tag = recording ? 1 : 0;
    monBtn->setSelectedSegment(recording ? 0 : -1);
    monBtn->setLabel(recording ? QStringLiteral("停止监控") : QStringLiteral("开始监控"), 0);
}

void VNTActionController::setMonitoring(bool on) {
    const bool recording = monBtn && monBtn->tag == 1;
    if (on) {
        // The switch shows recording once the service has said that it records: a start without a service, or
        // one that is refused, lost or never answered, leaves it stopped.
        if (recording)
            return;
        const uint64_t request = ++startRequest_;
        QPointer<VNTActionController> weak(this);
        std::shared_ptr<QXKXpcPS> remote = proxy([weak, request] {
            dispatch::mainQueue()->async([weak, request] {
                if (weak && request == weak->startRequest_)
                    weak->startLost();
            });
        });
        starting_ = bool(remote);
        showRecording(false);
        if (!remote) {
            updateCounters();
            ServiceAlert::shared().tell();
            return;
        }
        // The service forwards records as soon as it has started, before its reply reaches this thread: the
        // store takes them from now on. A refused start stops again, and the confirmed stop ends the saving.
        recorder->save = true;
        recorder->resetLost();
        std::shared_ptr<LocalMap> store = recorder;
        remote->recorder(true, [weak, request, store](bool ok, QXKXpcPS::OptError error) {
            // The service counts its losses from its start on: what it told before (the last recording's
            // total, still on its way at the click) is over. Taken here, in the order of its calls.
            if (ok)
                store->resetLost();
            dispatch::mainQueue()->async([weak, request, ok, error = std::move(error)] {
                if (weak && request == weak->startRequest_)
                    weak->startReplied(ok, error);
            });
        });
        refreshTable(false);
        return;
    }
    if (!monBtn || (!recording && !starting_))
        return;
    // A start still on its way is given up.
    ++startRequest_;
    starting_ = false;
    showRecording(false);
    requestStop();
    refreshTable(false);
}

void VNTActionController::requestStop() {
    if (std::shared_ptr<QXKXpcPS> remote = proxy()) {
        QPointer<VNTActionController> weak(this);
        remote->recorder(false, [weak](bool ok, QXKXpcPS::OptError) {
            dispatch::mainQueue()->async([weak, ok] {
                if (weak)
                    weak->stopReplied(ok);
            });
        });
    }
}

bool VNTActionController::startPending() const {
    return starting_;
}

void VNTActionController::startReplied(bool ok, const std::optional<ns::Error>& error) {
    starting_ = false;
    if (ok) {
        showRecording(true);
        recorder->save = true;
        startTimer();
        updateCounters();
        return;
    }
    // Refused: the switch stays stopped, and the service is asked to stop in case it started anyway.
    requestStop();
    refreshTable(false);
    if (!error)
        return;
    if (error->domain == kEsErrorDomain && error->code == kNotPermitted) {
        openDiskAccessGuide();
        return;
    }
    Alert alert;
    alert.setMessageText(QString::fromStdString(error->localizedDescription()));
    alert.runModal();
}

void VNTActionController::startLost() {
    // The service went before it answered: nothing records.
    starting_ = false;
    recorder->save = false;
    updateCounters();
    ServiceAlert::shared().tell();
}

void VNTActionController::stopReplied(bool ok) {
    // A start that came after this stop (its reply still to come, or confirmed) keeps the store saving.
    if (!ok || (monBtn && monBtn->tag == 1) || starting_)
        return;
    recorder->save = false;
    stopTimer();
    // Records that came before the stop took effect are shown now, and those still on their way into the
    // store once they are in; no tick follows to show them.
    listener_->needUpdate.store(false);
    refreshTable(false);
    refreshWhenAllIsIn();
}

void VNTActionController::observeDroppedActions() {
    QPointer<VNTActionController> weak(this);
    droppedToken_ = ns::NotificationCenter::defaultCenter().addObserver(
        XPCClient::kActionsDropped, dispatch::mainQueue(), [weak](const ns::Notification&) {
            // The recording has stopped with its connection; 丢失 now holds what it missed.
            if (weak)
                weak->updateCounters();
        });
}

void VNTActionController::openDiskAccessGuide() {
    auto storyboard = Storyboard::storyboardWithName(QStringLiteral("Guide"));
    ViewController* guide =
        storyboard ? storyboard->instantiateControllerWithIdentifier(QStringLiteral("GFDAController")) : nullptr;
    if (!guide)
        return;
    auto* window = new QDialog(view()->window());
    window->setAttribute(Qt::WA_DeleteOnClose);
    window->setWindowTitle(guide->title());
    window->setWindowModality(Qt::ApplicationModal);
    guide->setParent(window);
    auto* layout = new QVBoxLayout(window);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(guide->view());
    window->setObjectName(QStringLiteral("GFDAWindow"));
    window->show();
}
