#pragma once
// Why the service did not switch or delete a startup item. It travels back to the app as the error of the
// replies of plist:enable:cb: and deletePlist:cb:: domain kDomain, the reason as the code, what the reason
// names under "subject" and the service's own account (as it logs it) under "message".

#include <cstdint>
#include <optional>
#include <string>

#include "foundation/Error.h"

struct StartupRefusal {
    static constexpr const char* kDomain = "cn.morvane.Tarvex.TarvexEx.startup";

    enum Reason : int64_t {
        failed = 1,      // the file system refused a change (the message says how)
        notAnItem,       // the path names no startup item of the launch or unit folders
        missing,         // there is no file at the path
        packagesFolder,  // the unit file lies in the folder of the system's packages
        ownedByPackage,  // subject: the package that installed the file
        packageDatabase, // dpkg's database cannot be read whole: nobody can tell whether a package owns it
        vendorLinks,     // the unit is started by the packages' own links: it has no switch
        badAlias,        // subject: an Alias= that systemctl refuses (another kind, another form of name)
        badName,         // subject: a name of the [Install] section that is not a unit name
        badInstance,     // subject: a DefaultInstance= that is not an instance name
        specifiers,      // the [Install] section uses specifiers ("%i")
        inTheWay,        // subject: a file or link that enabling would have to replace
        templateInUse,   // subject: another instance that the unit's template starts
    };

    Reason reason = failed;
    std::string subject;
    std::string message;

    ns::Error error() const;
    // The refusal that an error of a reply carries; none for an error of another kind.
    static std::optional<StartupRefusal> of(const ns::Error& error);
};
