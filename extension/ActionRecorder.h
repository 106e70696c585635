#pragma once
// Keeps the pid-to-path cache current from process starts and exits and, while recording is on,
// sends every record with the path of its process to the registered app.

#include <atomic>
#include <functional>
#include <memory>

#include "ActionMon.h"
#include "foundation/Value.h"
#include "qxk_uvetra_moninfo.h"

class ActionRecorder : public ActionMonDelegate {
  public:
    static std::shared_ptr<ActionRecorder> shared();

    void receive(const uvetra_moninfo& info) override;
    void send(const uvetra_moninfo& info);

    // The record as it travels to the app: the event and the path of its process.
    static void build(const uvetra_moninfo& info, const std::optional<std::string>& path,
                      qxk_uvetra_moninfo& out);

    std::atomic<bool> save{false};

    // Where records go; by default every registered app connection of the service.
    using Sink = std::function<void(const ns::Bytes&)>;
    void setSinkForTesting(Sink sink);

  private:
    std::mutex sinkLock_;
    std::shared_ptr<const Sink> sink_;
};
