#pragma once

#include "ViewController.h"

#include "QXKXpcPS.h"

#include <QAbstractButton>
#include <QPointer>
#include <QTabWidget>
#include <QTimer>

#include <functional>
#include <memory>

// The monitoring-permission guide: asks the service every 0.2 s whether a monitor could start now, and closes
// its window once the answer no longer has bit value 4 (no permission). Its button runs the privileged step
// that starts the service with the rights it needs.
class GFDAController : public ViewController {
    Q_OBJECT
  public:
    static constexpr int kPollIntervalMs = 200;
    static constexpr int32_t kNoPermissionBit = 4;

    // Where the guide finds the service's request proxy (the app's client unless a test replaces it).
    using ProxySource = std::function<std::shared_ptr<QXKXpcPS>()>;
    static void setProxySource(ProxySource source);

    explicit GFDAController(QObject* parent = nullptr);
    ~GFDAController() override;

    QPointer<QTabWidget> tabView;
    QPointer<QTimer> timer;

    void loadView() override;
    void viewDidLoad() override;

    void close(QObject* sender = nullptr);
    void openPreference(QAbstractButton* sender);
    // One poll.
    void tick();
};
