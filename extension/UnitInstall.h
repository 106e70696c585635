#pragma once
// systemctl's rules for the [Install] section of a unit, in one place: which links `systemctl enable` makes
// for it, and what it refuses. Here a refusal comes before any change (systemctl itself may already have made
// some of the links when it refuses). The systemd of these machines (252) knows WantedBy=, RequiredBy=,
// Alias=, Also= and DefaultInstance= there; it ignores UpheldBy=.

#include <optional>
#include <string>
#include <vector>

#include "StartupRefusal.h"
#include "UnitFile.h"

class UnitInstall {
  public:
    // One link that enabling makes: `name` in the link folder `dir` ("multi-user.target.wants"), or an alias
    // of the unit at the top of the folder (`dir` empty).
    struct Link {
        std::string dir, name;
        bool operator==(const Link&) const = default;
    };

    // Whether enabling makes links, or takes other units along.
    static bool installable(const UnitFile& unit);

    // The links of enabling the unit `name` (a unit, a template or an instance of one) whose file, named
    // `fileName`, reads as `unit`; none, with systemctl's reason, when systemctl refuses it. A template
    // enabled without an instance is linked by its DefaultInstance=, or only by its aliases without one.
    static std::optional<std::vector<Link>> links(const std::string& name, const std::string& fileName,
                                                  const UnitFile& unit, StartupRefusal* why);

    // Why systemctl cannot load the [Install] section of the unit file `fileName` at all: an Also= that is
    // not a unit name, or a template's DefaultInstance= that is not an instance name. Enabling such a unit is
    // refused; one that Also= takes along is passed over.
    static std::optional<StartupRefusal> loadError(const std::string& fileName, const UnitFile& unit);

  private:
    // The alias's link name for the unit enabled as `name`: none when systemctl refuses the alias; empty when
    // it skips it (the unit's own name).
    static std::optional<std::string> aliasLink(const std::string& name, const std::string& fileName,
                                                const std::string& alias);
};
