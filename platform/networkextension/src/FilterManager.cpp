/*
 * Keeps the filter's preferences in memory and moves them to and from a JSON file. The setters
 * change only the copy in prefs_, under m_; a load replaces that copy as a whole, and a save
 * writes a snapshot of it. Both run on the global queue and report on completionQueue_. A save
 * without a load before it writes whatever memory holds, defaults included. If the file may not be
 * written directly, the same text goes to the privileged writer, when one is set.
 */
#include "networkextension/FilterManager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "foundation/Settings.h"

namespace ne {

namespace {

// Guards gWriter, which is shared by all managers of the process.
std::mutex gWriterLock;
FilterManager::PrivilegedWriter gWriter;

ns::Error makeError(int64_t code, const std::string& what) {
    ns::Error e;
    e.domain = kFilterErrorDomain;
    e.code = code;
    e.userInfo["NSLocalizedDescription"] = ns::Value(what);
    return e;
}

} // namespace

std::string FilterPreferences::toText() const {
    nlohmann::json j;
    j["enabled"] = enabled;
    j["localizedDescription"] = localizedDescription;
    j["grade"] = static_cast<int64_t>(grade);
    // Left out when unset, which fromText() reads back as unset.
    if (providerConfiguration) {
        j["providerConfiguration"] = {{"filterSockets", providerConfiguration->filterSockets},
                                      {"filterPackets", providerConfiguration->filterPackets}};
    }
    return j.dump(2) + "\n";
}

std::optional<FilterPreferences> FilterPreferences::fromText(const std::string& text) {
    // With exceptions turned off, broken JSON comes back as a discarded value, so bad input ends
    // in nullopt and not in a throw.
    nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
    if (j.is_discarded() || !j.is_object())
        return std::nullopt;
    FilterPreferences p;
    // The only required key. Other missing keys keep their defaults and unknown ones are ignored,
    // but a known key of the wrong type rejects the whole document.
    auto enabled = j.find("enabled");
    if (enabled == j.end() || !enabled->is_boolean())
        return std::nullopt;
    p.enabled = enabled->get<bool>();
    if (auto d = j.find("localizedDescription"); d != j.end()) {
        if (!d->is_string())
            return std::nullopt;
        p.localizedDescription = d->get<std::string>();
    }
    if (auto g = j.find("grade"); g != j.end()) {
        if (!g->is_number_integer())
            return std::nullopt;
        const int64_t grade = g->get<int64_t>();
        // Checked before the cast, so that a number such as 3 cannot become a grade without a
        // name.
        if (grade != 1 && grade != 2)
            return std::nullopt;
        p.grade = static_cast<FilterGrade>(grade);
    }
    // An explicit null counts the same as a missing key.
    if (auto pc = j.find("providerConfiguration"); pc != j.end() && !pc->is_null()) {
        if (!pc->is_object())
            return std::nullopt;
        FilterProviderConfiguration c;
        // Pairs each key with the member it fills: {"filterSockets": true} sets that one and
        // leaves filterPackets at its default.
        for (auto [key, field] :
             {std::pair{"filterSockets", &c.filterSockets}, {"filterPackets", &c.filterPackets}}) {
            auto v = pc->find(key);
            if (v == pc->end())
                continue;
            if (!v->is_boolean())
                return std::nullopt;
            *field = v->get<bool>();
        }
        p.providerConfiguration = c;
    }
    return p;
}

std::shared_ptr<FilterManager> FilterManager::sharedManager() {
    // Has to be owned by a shared_ptr, because loading and saving call shared_from_this().
    static auto manager = std::make_shared<FilterManager>();
    return manager;
}

std::string FilterManager::preferencesPath() {
    return ns::Settings::shared().prefsDir() + "/" + kPreferencesFileName;
}

// `why` may be null and is written only on failure.
std::optional<FilterPreferences> FilterManager::readPreferences(const std::string& path, std::string* why) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        if (why)
            *why = std::strerror(errno);
        return std::nullopt;
    }
    std::stringstream text;
    text << in.rdbuf();
    auto prefs = FilterPreferences::fromText(text.str());
    if (!prefs && why)
        *why = "not a valid preferences document";
    return prefs;
}

std::optional<ns::Error> FilterManager::writePreferences(const std::string& path,
                                                         const FilterPreferences& prefs) {
    const std::string text = prefs.toText();
    // A name of this write's own beside the file: two writers at once (the app and a helper) each
    // rename a whole document into place, never one the other is still writing.
    std::string tmp = path + ".new.XXXXXX";
    // The shared folder is made on first use (by root, as the file).
    if (const size_t slash = path.rfind('/'); slash != std::string::npos && slash > 0)
        ::mkdir(path.substr(0, slash).c_str(), 0755);
    // Replaces the X's in `tmp` itself, which then holds the real name for rename and unlink. The
    // file starts out readable by its owner only; the fchmod below opens it to other readers. The
    // mkdir result needs no check: an existing folder is the usual case, and a missing one shows
    // up here as ENOENT.
    const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0) {
        const int err = errno;
        // This code makes saveToPreferencesNow() turn to the privileged writer. ENOENT is among
        // the errors because the folder may be one that this process was not allowed to create.
        return makeError(err == EACCES || err == EPERM || err == EROFS || err == ENOENT
                             ? configurationPermissionDenied
                             : configurationInternalError,
                         "cannot write " + path + ": " + std::strerror(err));
    }
    ::fchmod(fd, 0644);
    size_t done = 0;
    bool ok = true;
    // write() may take only part of the text, so the loop goes on from `done` until all of it is
    // written.
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            ok = false;
            break;
        }
        done += static_cast<size_t>(n);
    }
    // Flushed before the rename, so that a crash cannot leave the final name on a document whose
    // data never reached the disk.
    ok = ok && ::fsync(fd) == 0;
    ::close(fd);
    // A rename within one folder replaces the old document in one step: readers see the old text
    // or the new one, and a failure leaves the old one in place.
    if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
        const int err = errno;
        ::unlink(tmp.c_str());
        return makeError(configurationInternalError, "cannot write " + path + ": " + std::strerror(err));
    }
    return std::nullopt;
}

void FilterManager::setPrivilegedWriter(PrivilegedWriter writer) {
    std::lock_guard<std::mutex> hold(gWriterLock);
    gWriter = std::move(writer);
}

FilterManager::FilterManager() : completionQueue_(dispatch::mainQueue()) {}

// The queue is copied under m_ and the completion runs later without that lock, so it may call the
// getters and setters freely.
void FilterManager::complete(const Completion& completion, std::optional<ns::Error> error) {
    dispatch::QueuePtr queue;
    {
        std::lock_guard<std::mutex> hold(m_);
        queue = completionQueue_;
    }
    if (!completion)
        return;
    queue->async([completion, error] { completion(error); });
}

void FilterManager::loadFromPreferences(Completion completion) {
    // Keeps the manager alive until the queued block has run, even if the caller lets go of it.
    auto self = shared_from_this();
    dispatch::globalQueue()->async([this, self, completion] {
        const std::string path = preferencesPath();
        struct stat st {};
        // No file means that nothing has been saved yet: defaults and success. Other stat failures
        // go on to readPreferences(), which reports them.
        if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) {
            {
                std::lock_guard<std::mutex> hold(m_);
                prefs_ = FilterPreferences{};
            }
            complete(completion, std::nullopt);
            return;
        }
        std::string why;
        auto prefs = readPreferences(path, &why);
        // A document that cannot be read leaves the preferences in memory as they were.
        if (!prefs) {
            complete(completion, makeError(configurationInvalid, "cannot load " + path + ": " + why));
            return;
        }
        {
            std::lock_guard<std::mutex> hold(m_);
            prefs_ = *prefs;
        }
        complete(completion, std::nullopt);
    });
}

void FilterManager::saveToPreferences(Completion completion) {
    auto self = shared_from_this();
    dispatch::globalQueue()->async(
        [this, self, completion] { complete(completion, saveToPreferencesNow()); });
}

// Blocks the calling thread for the file work. It writes a snapshot, so changes made meanwhile
// wait for the next save.
std::optional<ns::Error> FilterManager::saveToPreferencesNow() {
    const FilterPreferences prefs = snapshot();
    const std::string path = preferencesPath();
    auto error = writePreferences(path, prefs);
    if (error && error->code == configurationPermissionDenied) {
        // Copied out so that gWriterLock is not held during the call. The writer's result replaces
        // the first error; with no writer set, the permission error stands.
        PrivilegedWriter writer;
        {
            std::lock_guard<std::mutex> hold(gWriterLock);
            writer = gWriter;
        }
        if (writer)
            error = writer(path, prefs.toText());
    }
    return error;
}

bool FilterManager::enabled() const {
    std::lock_guard<std::mutex> hold(m_);
    return prefs_.enabled;
}
void FilterManager::setEnabled(bool value) {
    std::lock_guard<std::mutex> hold(m_);
    prefs_.enabled = value;
}
std::optional<FilterProviderConfiguration> FilterManager::providerConfiguration() const {
    std::lock_guard<std::mutex> hold(m_);
    return prefs_.providerConfiguration;
}
void FilterManager::setProviderConfiguration(std::optional<FilterProviderConfiguration> value) {
    std::lock_guard<std::mutex> hold(m_);
    prefs_.providerConfiguration = value;
}
std::string FilterManager::localizedDescription() const {
    std::lock_guard<std::mutex> hold(m_);
    return prefs_.localizedDescription;
}
void FilterManager::setLocalizedDescription(std::string value) {
    std::lock_guard<std::mutex> hold(m_);
    prefs_.localizedDescription = std::move(value);
}
FilterGrade FilterManager::grade() const {
    std::lock_guard<std::mutex> hold(m_);
    return prefs_.grade;
}
void FilterManager::setGrade(FilterGrade value) {
    std::lock_guard<std::mutex> hold(m_);
    prefs_.grade = value;
}
// One lock for the whole copy, so its fields belong together; separate getter calls could straddle
// a change.
FilterPreferences FilterManager::snapshot() const {
    std::lock_guard<std::mutex> hold(m_);
    return prefs_;
}
void FilterManager::setCompletionQueue(dispatch::QueuePtr queue) {
    std::lock_guard<std::mutex> hold(m_);
    // A null queue brings back the main queue, so complete() has one to post to.
    completionQueue_ = queue ? std::move(queue) : dispatch::mainQueue();
}
void FilterManager::reset() {
    std::lock_guard<std::mutex> hold(m_);
    // Changes memory only; the file stays as it is until the next save.
    prefs_ = FilterPreferences{};
}

} // namespace ne
