/*
 * Drives one monitor client and fans its records out. Start creates the client and hands it full
 * masks, pause hands it zero masks, and onReceive copies each record and passes it to the attached
 * delegates. Starting and receiving take different locks, so a delivery does not wait for a start
 * in progress.
 */
#include "ActionMon.h"

#include <cstring>

std::shared_ptr<ActionMon> ActionMon::sharedPtr() {
    static auto* s = [] {
        // The delegate is set here and not in the constructor, because a shared_ptr to the object
        // exists only after make_shared returns.
        auto* p = new std::shared_ptr<ActionMon>(std::make_shared<ActionMon>());
        (*p)->ocMon->setDelegate(*p);
        return p;
    }();
    return *s;
}

ActionMon& ActionMon::shared() {
    return *sharedPtr();
}

ActionMon::ActionMon() : ocMon(std::make_shared<OCVetra>()) {}

ActionMon::~ActionMon() {
    ocMon->destroy();
}

void ActionMon::start() {
    std::lock_guard<std::mutex> lk(lock_);
    (void)ocMon->create();
    actmsks_.assign(MT_maximum, ~uint64_t(0));
    (void)ocMon->updateMasks(actmsks_.data());
}

void ActionMon::pause() {
    std::lock_guard<std::mutex> lk(lock_);
    const uint64_t zero[MT_maximum] = {0, 0, 0, 0};
    (void)ocMon->updateMasks(zero);
    monPause.store(true);
}

void ActionMon::onReceive(const uvetra_moninfo* info) {
    if (!info)
        return;
    const size_t size = uvetra_moninfo_size(info->header.mon_type);
    if (size == 0)
        return; // a class of unknown size: nothing of it can be read safely
    uvetra_moninfo copy;
    std::memset(&copy, 0, sizeof copy);
    // Only the bytes of the record's class are read from the source; the rest of the copy stays
    // zero.
    std::memcpy(&copy, info, size);
    std::vector<Weak<ActionMonDelegate>> snapshot;
    {
        std::lock_guard<std::mutex> lk(delegatesLock_);
        // Delegates run on a copy of the list, so one may call addDelegate from receive without
        // deadlock.
        snapshot = delegates_;
    }
    for (auto& box : snapshot)
        if (auto d = box.object.lock())
            d->receive(copy);
}

void ActionMon::addDelegate(const std::shared_ptr<ActionMonDelegate>& delegate) {
    std::lock_guard<std::mutex> lk(delegatesLock_);
    delegates_.emplace_back(delegate);
}

std::vector<uint64_t> ActionMon::actmsks() const {
    std::lock_guard<std::mutex> lk(lock_);
    return actmsks_;
}
