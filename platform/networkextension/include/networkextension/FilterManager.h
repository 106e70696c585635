#pragma once
// The content filter's configuration as the app manages it: enabled or not, the provider configuration,
// the description and the grade. It is kept in one root-owned preferences file that the service reads too
// (preferencesPath()). Loading and saving run off the calling thread and report on the completion queue
// (the main queue unless set otherwise).
//
// Writing the file needs root. A process that cannot write it hands the text to the privileged writer
// when one is installed (the app's privileged step), and otherwise reports a permission error.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "dispatch/Queue.h"
#include "foundation/Error.h"
#include "networkextension/FilterProviderConfiguration.h"

namespace ne {

inline constexpr const char* kFilterErrorDomain = "NEFilterErrorDomain";
enum FilterManagerError : int64_t {
    configurationInvalid = 1,
    configurationDisabled = 2,
    configurationStale = 3,
    configurationCannotBeRemoved = 4,
    configurationPermissionDenied = 5,
    configurationInternalError = 6,
};

enum class FilterGrade : int64_t { firewall = 1, inspector = 2 };

// The stored form of the configuration.
struct FilterPreferences {
    bool enabled = false;
    std::optional<FilterProviderConfiguration> providerConfiguration;
    std::string localizedDescription;
    FilterGrade grade = FilterGrade::firewall;

    std::string toText() const;
    // Nothing when the text is not a valid preferences document.
    static std::optional<FilterPreferences> fromText(const std::string& text);
    bool operator==(const FilterPreferences&) const = default;
};

class FilterManager : public std::enable_shared_from_this<FilterManager> {
  public:
    using Completion = std::function<void(std::optional<ns::Error>)>;
    // Writes `text` to `path` with privileges; an error when that did not happen.
    using PrivilegedWriter =
        std::function<std::optional<ns::Error>(const std::string& path, const std::string& text)>;

    static constexpr const char* kPreferencesFileName = "content-filter.json";

    static std::shared_ptr<FilterManager> sharedManager();
    // The file under the shared preferences folder (Settings::prefsDir()).
    static std::string preferencesPath();
    // Reads the stored preferences; nothing (with `why`) when absent or unreadable. For the service too.
    static std::optional<FilterPreferences> readPreferences(const std::string& path,
                                                            std::string* why = nullptr);
    // Writes the file atomically, mode 0644; an error when that failed.
    static std::optional<ns::Error> writePreferences(const std::string& path, const FilterPreferences& prefs);

    static void setPrivilegedWriter(PrivilegedWriter writer);

    // Made through std::make_shared (loading and saving hold the manager while they run).
    FilterManager();

    // Replaces the state in memory with the stored one. An absent file is an empty configuration.
    void loadFromPreferences(Completion completion);
    // Stores the state in memory.
    void saveToPreferences(Completion completion);
    // The same on the calling thread, waiting for the privileged writer when one is needed.
    std::optional<ns::Error> saveToPreferencesNow();

    bool enabled() const;
    void setEnabled(bool value);
    std::optional<FilterProviderConfiguration> providerConfiguration() const;
    void setProviderConfiguration(std::optional<FilterProviderConfiguration> value);
    std::string localizedDescription() const;
    void setLocalizedDescription(std::string value);
    FilterGrade grade() const;
    void setGrade(FilterGrade value);
    FilterPreferences snapshot() const;

    // Where completions run (main queue by default).
    void setCompletionQueue(dispatch::QueuePtr queue);
    // Back to an empty, never-loaded state (tests).
    void reset();

  private:
    void complete(const Completion& completion, std::optional<ns::Error> error);

    mutable std::mutex m_;
    FilterPreferences prefs_;
    dispatch::QueuePtr completionQueue_;
};

} // namespace ne
