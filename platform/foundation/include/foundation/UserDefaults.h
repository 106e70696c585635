#pragma once
// The user's defaults: a dictionary kept in a property list under the user's
// configuration folder ("Tarvex/defaults.plist").

#include <mutex>
#include <string>

#include "foundation/Value.h"

namespace ns {

class UserDefaults {
public:
    static UserDefaults& standard();
    Value objectForKey(const std::string& key) const;
    void setObject(const std::string& key, const Value& value); // written through at once
    std::string path() const;

private:
    UserDefaults();
    void load();
    void save() const;
    mutable std::mutex m_;
    Value::Dict values_;
};

} // namespace ns
