#pragma once
// Tells the user, once, that the app cannot reach its service, and why. Without the service every page
// stays empty and nothing can be recorded: when the service does not come within `patience` of the start, or
// does not come back within it after it went, an alert on the main window says so with its reason. It is not
// told again until the service has been reached and lost once more; an alert still on screen closes when the
// service is reached.

#include <QString>
#include <QTimer>

#include <functional>
#include <memory>

#include "foundation/NotificationCenter.h"

class CloseableAlert;

class ServiceAlert {
  public:
    static constexpr const char* kMessage = "无法连接系统服务";

    static ServiceAlert& shared();

    // How long the service may take to come (back), in seconds: longer than the pause between two starts of a
    // service that keeps failing, so that a service started again in time is not told of.
    double patience = 15.0;
    // Whether the service is reached now (the app's client unless a test replaces it).
    std::function<bool()> reached;

    // Starts watching the service's connection (once the app's client exists).
    void watch();
    // Stops watching (the app is quitting, and its connection with it): nothing more is told.
    void stop();
    // Tells the user now that the service cannot be reached (a request that needs it found none), unless the
    // alert is on screen already.
    void tell();
    bool isShown() const;

    // Why the service cannot be reached now, as the alert says it.
    static QString reason();

  private:
    ServiceAlert();
    void check();
    void show();

    QTimer timer_;
    std::shared_ptr<CloseableAlert> alert_;
    bool told_ = false; // in this spell without the service
    ns::NotificationCenter::Token token_ = 0;
};
