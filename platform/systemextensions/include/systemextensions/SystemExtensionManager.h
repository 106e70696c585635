#pragma once
// Activation of the app's service ("system extension"): the service is installed from the app's bundle
// (Contents/Library/SystemExtensions/<identifier>.systemextension) and started as root. An installed
// service of another bundle version is replaced when the request's delegate says so; one of the same
// version stays. A process without root cannot do that: its request tells the delegate that the user's
// approval is needed and waits until the privileged step (approve()) has installed the service.
//
// The installed service is recorded in a root-owned state file under the shared preferences folder, with the
// pid and start of its process once it runs (its keeper, which starts the service again should it crash). The running test looks for a process whose program is the
// service's program inside a bundle, and for the recorded process: a process without root cannot read which
// program root's processes run, but it can see that the recorded one is still the same process.

#include <sys/types.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "dispatch/Queue.h"
#include "foundation/Error.h"

namespace sysext {

inline constexpr const char* kErrorDomain = "OSSystemExtensionErrorDomain";
enum ErrorCode : int64_t {
    unknown = 1,
    extensionNotFound = 4,
    validationFailed = 9,
    requestCanceled = 11,
    authorizationRequired = 13,
};

enum class ReplacementAction { cancel = 0, replace = 1 };
enum class RequestResult : int64_t { completed = 0, willCompleteAfterReboot = 1 };

// What the bundle of an extension says about it.
struct ExtensionProperties {
    std::string bundleIdentifier;
    std::string bundleVersion;
    std::string bundleShortVersion;
    std::string executable; // CFBundleExecutable
    std::string path;       // the .systemextension folder

    // The service's program: <path>/Contents/MacOS/<executable>.
    std::string programPath() const { return path + "/Contents/MacOS/" + executable; }
};

class ActivationRequest;

class RequestDelegate {
  public:
    virtual ~RequestDelegate() = default;
    virtual ReplacementAction actionForReplacingExtension(const ActivationRequest& request,
                                                          const ExtensionProperties& existing,
                                                          const ExtensionProperties& ext) = 0;
    virtual void requestNeedsUserApproval(const ActivationRequest& request) = 0;
    virtual void didFinishWithResult(const ActivationRequest& request, RequestResult result) = 0;
    virtual void didFailWithError(const ActivationRequest& request, const ns::Error& error) = 0;
};

class ActivationRequest {
  public:
    static std::shared_ptr<ActivationRequest> activationRequestForExtension(std::string identifier,
                                                                            dispatch::QueuePtr queue);
    ActivationRequest(std::string identifier, dispatch::QueuePtr queue)
        : identifier_(std::move(identifier)), queue_(std::move(queue)) {}

    const std::string& identifier() const { return identifier_; }
    const dispatch::QueuePtr& queue() const { return queue_; }
    std::shared_ptr<RequestDelegate> delegate() const { return delegate_.lock(); }
    void setDelegate(std::weak_ptr<RequestDelegate> d) { delegate_ = std::move(d); }

  private:
    std::string identifier_;
    dispatch::QueuePtr queue_;
    std::weak_ptr<RequestDelegate> delegate_;
};

class SystemExtensionManager {
  public:
    // Where the manager looks and how it acts; tests replace parts of it.
    struct Environment {
        std::string
            bundlePath;       // the app bundle ("/Applications/Tarvex.app"); default: from the program's path
        std::string stateDir; // root-owned record of installed services; default: <prefsDir>/SystemExtensions
        std::string procRoot; // default: Settings::procRoot()
        std::function<bool()> privileged;  // default: running as root
        std::string privilegedHelper;      // default: <bundle>/Contents/MacOS/tarvex-sysext
        std::string pkexec;                // default: the first pkexec on the standard paths
        double approvalPollInterval = 1.0; // seconds between checks while waiting for approval
        double stopTimeout = 3.0;          // seconds a replaced service gets to end after SIGTERM
    };

    static SystemExtensionManager& sharedManager();

    void setEnvironment(Environment env);
    Environment environment() const;

    // Runs the request: its delegate hears on the request's queue.
    void submitRequest(const std::shared_ptr<ActivationRequest>& request);

    // Pids of the running processes of the service with that identifier: those whose program can be seen to be
    // such a service, and the recorded process of the installed one.
    std::vector<pid_t> runningProcesses(const std::string& identifier) const;

    // The privileged step for the request that waits for approval (or a plain activation of the bundle's
    // service when none waits): runs the helper through pkexec in the background. When pkexec is missing it
    // runs nothing and answers the command that a user with root rights can run instead.
    std::optional<std::string> approve();
    // The command line of the privileged step.
    std::string privilegedCommand() const;

    // The extension's properties as its bundle says, or nothing.
    static std::optional<ExtensionProperties> readExtension(const std::string& extensionPath);
    // The app bundle that holds the calling program (<bundle>/Contents/MacOS/<program>), or empty.
    static std::string ownBundlePath();
    static std::string extensionPathInBundle(const std::string& bundlePath, const std::string& identifier);

    // The installing work itself, as root: stops an installed service of that identifier, records and starts
    // the bundle's one. Used in-process by a privileged app and by the privileged helper.
    static std::optional<ns::Error> installAndStart(const Environment& env, const ExtensionProperties& ext);
    // Starts the service's program detached from the caller (own session, output to a log in the state
    // folder), to be kept running (KeepAlive.h); its pid (the keeper's), or -1.
    static pid_t launchDetached(const std::string& program, const std::string& logPath);
    // Starts the installed service detached and records its process; its pid, or -1.
    static pid_t launchService(const Environment& env, const ExtensionProperties& ext);

    // Runs the privileged helper with these arguments through pkexec and waits for it; an error when pkexec
    // is missing (its text carries the command to run instead) or the helper failed.
    static std::optional<ns::Error> runPrivilegedHelper(const Environment& env,
                                                        const std::vector<std::string>& args);
    static std::string commandLine(const std::vector<std::string>& words);

    // The record of the installed service, or nothing.
    static std::optional<ExtensionProperties> installedExtension(const Environment& env,
                                                                 const std::string& identifier);

  private:
    SystemExtensionManager();
    Environment resolved() const;
    void run(const std::shared_ptr<ActivationRequest>& request);
    // Waits until the approved privileged step has installed the bundle's service `ext` and it runs, then
    // finishes the request. With `canceled` the installed service was kept (whatever its version) and only
    // has to run; the request then ends canceled, as when it was running already.
    void waitForApproval(const std::shared_ptr<ActivationRequest>& request, ExtensionProperties ext,
                         bool canceled);

    mutable std::mutex m_;
    Environment env_;
    std::shared_ptr<ActivationRequest> waiting_;
};

} // namespace sysext
