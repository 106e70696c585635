/*
 * Passes a flow and its verdict to the installed handler, which is copied under the lock and
 * called after its release, so the handler may itself call setResumeHandler without deadlock.
 */
#include "networkextension/NEFilterDataProvider.h"

namespace ne {

void NEFilterDataProvider::resumeFlow(const std::shared_ptr<NEFilterFlow>& flow,
                                      std::shared_ptr<NEFilterVerdict> verdict) {
    ResumeHandler handler;
    {
        std::lock_guard<std::mutex> lk(resumeLock_);
        handler = resume_;
    }
    if (handler)
        handler(flow, std::move(verdict));
}

void NEFilterDataProvider::setResumeHandler(ResumeHandler handler) {
    std::lock_guard<std::mutex> lk(resumeLock_);
    resume_ = std::move(handler);
}

} // namespace ne
