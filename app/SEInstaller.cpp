/*
 * Brings the service up and then makes sure the content filter is enabled. activate() submits a
 * request with the installer as its delegate; success, or the decision to keep an equal version,
 * leads to loading the filter's preferences, completing them if needed and saving them. Results go
 * out through `finish`, which must be set before activate() because it may be called straight
 * away.
 */
#include "SEInstaller.h"

#include "dispatch/Queue.h"
#include "networkextension/FilterManager.h"

std::shared_ptr<SEInstaller> SEInstaller::shared() {
    static auto installer = std::make_shared<SEInstaller>();
    return installer;
}

void SEInstaller::report(std::optional<ns::Error> error) {
    if (finish)
        finish(std::move(error));
}

void SEInstaller::activate() {
    auto& manager = sysext::SystemExtensionManager::sharedManager();
    // A running service is reported at once and the request still goes out, so a newer bundled
    // version can replace it. `finish` may therefore run twice in one start.
    if (!manager.runningProcesses(extensionIdentifier).empty())
        report(std::nullopt);
    auto request =
        sysext::ActivationRequest::activationRequestForExtension(extensionIdentifier, dispatch::mainQueue());
    // weak_from_this() is empty unless a shared_ptr owns the installer, and the request would then
    // have no delegate to call.
    request->setDelegate(weak_from_this());
    manager.submitRequest(request);
}

sysext::ReplacementAction
SEInstaller::actionForReplacingExtension(const sysext::ActivationRequest&,
                                         const sysext::ExtensionProperties& existing,
                                         const sysext::ExtensionProperties& ext) {
    // Any difference in version replaces the service, older or newer. With equal versions the
    // request is cancelled, and `installed` tells didFailWithError that this ending is no failure.
    if (ext.bundleVersion != existing.bundleVersion)
        return sysext::ReplacementAction::replace;
    installed = true;
    return sysext::ReplacementAction::cancel;
}

void SEInstaller::requestNeedsUserApproval(const sysext::ActivationRequest&) {
    if (needsUserApproval)
        needsUserApproval();
}

void SEInstaller::didFinishWithResult(const sysext::ActivationRequest&, sysext::RequestResult result) {
    if (result != sysext::RequestResult::completed &&
        result != sysext::RequestResult::willCompleteAfterReboot)
        return;
    loadAndConfigureFilter();
}

void SEInstaller::didFailWithError(const sysext::ActivationRequest&, const ns::Error& error) {
    // The service kept is as good as one installed now. The filter is set up all the same: the last quit
    // switched it off, and nothing else would switch it on again until the next new version.
    if (installed)
        loadAndConfigureFilter();
    else
        report(error);
}

void SEInstaller::loadAndConfigureFilter() {
    std::weak_ptr<SEInstaller> weak = weak_from_this();
    ne::FilterManager::sharedManager()->loadFromPreferences([weak](std::optional<ns::Error> error) {
        if (auto self = weak.lock())
            self->configureFilter(std::move(error));
    });
}

void SEInstaller::configureFilter(std::optional<ns::Error> loadError) {
    if (loadError) {
        report(loadError);
        return;
    }
    auto manager = ne::FilterManager::sharedManager();
    if (manager->enabled()) {
        report(std::nullopt);
        return;
    }
    // A stored configuration is kept as it is; only the enabled flag changes then.
    if (!manager->providerConfiguration()) {
        ne::FilterProviderConfiguration configuration;
        configuration.filterSockets = true;
        manager->setProviderConfiguration(configuration);
        manager->setLocalizedDescription(kFilterDescription);
        manager->setGrade(ne::FilterGrade::inspector);
    }
    manager->setEnabled(true);
    auto self = shared_from_this();
    manager->saveToPreferences([self, manager](std::optional<ns::Error> error) {
        if (error) {
            self->report(error);
            // Reads the stored state back after the failed save, since the enabled flag set above
            // was not written. Nobody waits for the result.
            manager->loadFromPreferences(nullptr);
            return;
        }
        self->report(std::nullopt);
    });
}
