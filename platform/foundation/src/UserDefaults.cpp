/*
 * Keeps the user's preferences in memory and writes them all to one archive file on each change.
 * The file is read once, at construction; a missing or unreadable one leaves the set empty.
 */
#include "foundation/UserDefaults.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include "foundation/KeyedArchive.h"
#include "foundation/Settings.h"

namespace ns {

UserDefaults& UserDefaults::standard() {
    static auto* d = new UserDefaults;
    return *d;
}

UserDefaults::UserDefaults() { load(); }

std::string UserDefaults::path() const { return Settings::shared().xdgConfigHome() + "/Tarvex/defaults.plist"; }

void UserDefaults::load() {
    std::ifstream in(path(), std::ios::binary);
    if (!in) return;
    Bytes data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The empty class set refuses a file with a coded object anywhere in it.
    if (auto v = KeyedArchive::unarchive(data, {}); v && v->is(Value::Type::Dict)) values_ = v->dict();
}

// Takes no lock itself; setObject calls it with m_ held.
void UserDefaults::save() const {
    std::string p = path();
    std::string dir = p.substr(0, p.rfind('/'));
    mkdir(Settings::shared().xdgConfigHome().c_str(), 0700);
    mkdir(dir.c_str(), 0700);
    Bytes data = KeyedArchive::archive(Value(values_));
    std::string tmp = p + ".tmp";
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return;
    // A short write counts as failure: the old file stays and the temporary one is removed. Only a
    // complete file is renamed into place.
    bool ok = write(fd, data.data(), data.size()) == ssize_t(data.size());
    close(fd);
    if (ok)
        rename(tmp.c_str(), p.c_str());
    else
        unlink(tmp.c_str());
}

Value UserDefaults::objectForKey(const std::string& key) const {
    std::lock_guard<std::mutex> lk(m_);
    auto it = values_.find(key);
    return it == values_.end() ? Value() : it->second;
}

// A null value removes the key, so a stored null and a missing key read alike.
void UserDefaults::setObject(const std::string& key, const Value& value) {
    std::lock_guard<std::mutex> lk(m_);
    if (value.isNull())
        values_.erase(key);
    else
        values_[key] = value;
    save();
}

} // namespace ns
