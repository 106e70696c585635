#pragma once
// Activates the service from the app's bundle and then sets up the content filter. One instance, never
// destroyed. Reports through two callbacks: the user must approve the service, and the work has ended.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "foundation/Error.h"
#include "systemextensions/SystemExtensionManager.h"

class SEInstaller : public sysext::RequestDelegate, public std::enable_shared_from_this<SEInstaller> {
  public:
    static constexpr const char* kExtensionIdentifier = "cn.morvane.Tarvex.TarvexEx";
    static constexpr const char* kFilterDescription = "Tarvex";

    static std::shared_ptr<SEInstaller> shared();

    // The service it activates (tests use one of their own so that they never touch the real one).
    std::string extensionIdentifier = kExtensionIdentifier;
    // True once the installer kept an installed service of the same version.
    bool installed = false;
    std::function<void()> needsUserApproval;
    std::function<void(std::optional<ns::Error>)> finish;

    // Running test, then the activation request.
    void activate();

    sysext::ReplacementAction actionForReplacingExtension(const sysext::ActivationRequest& request,
                                                          const sysext::ExtensionProperties& existing,
                                                          const sysext::ExtensionProperties& ext) override;
    void requestNeedsUserApproval(const sysext::ActivationRequest& request) override;
    void didFinishWithResult(const sysext::ActivationRequest& request, sysext::RequestResult result) override;
    void didFailWithError(const sysext::ActivationRequest& request, const ns::Error& error) override;

    // The content filter, after the preferences were loaded (with the load's error).
    void configureFilter(std::optional<ns::Error> loadError);

    // A fresh installer (tests).
    SEInstaller() = default;

  private:
    void report(std::optional<ns::Error> error);
    // Loads the filter's preferences, then configureFilter().
    void loadAndConfigureFilter();
};
