#pragma once
// Work queues: serial queues, the global (concurrent) queue and the main queue.
// The main queue runs on whatever drives the main thread: our RunLoop in the
// service, the Qt event loop in the app (see setMainDriver).

#include <functional>
#include <memory>
#include <string>

namespace dispatch {

using Work = std::function<void()>;

class Queue : public std::enable_shared_from_this<Queue> {
public:
    virtual ~Queue() = default;
    virtual void async(Work work) = 0;
    // Runs the work and waits for it; on a serial queue's own thread it runs inline.
    virtual void sync(Work work);
    // Runs the work at once on the calling thread, as this queue, when the queue is
    // idle; otherwise queues it behind the work already there. Order is kept either way.
    virtual void runOrAsync(Work work) { async(std::move(work)); }
    // Runs the work on this queue `seconds` from now; the queue is held weakly meanwhile.
    void after(double seconds, Work work);
    // True when the calling thread is running work of this queue.
    virtual bool isCurrent() const = 0;
    virtual const std::string& label() const = 0;
};

using QueuePtr = std::shared_ptr<Queue>;

// A new serial queue: work runs in order, one item at a time, on its own thread.
QueuePtr makeSerialQueue(std::string label);

// The global queue of default quality of service (a small pool of threads).
QueuePtr globalQueue();

// The main queue.
QueuePtr mainQueue();

// Installs what posts work to the main thread (e.g. the GUI event loop).
// Without a driver, work waits for runMain()/drainMain() on the main thread.
void setMainDriver(std::function<void(Work)> poster);

// Runs the main queue on the calling thread until stopMain() (the service's run loop).
void runMain();
void stopMain();
// Runs main-queue work already queued, and what arrives within `seconds`; returns the count run.
int drainMain(double seconds = 0);

} // namespace dispatch
