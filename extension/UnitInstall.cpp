/*
 * Works out, from a parsed unit file and the name it is enabled under, which links enabling has to
 * make, without touching the file system. links() is the main path: it checks specifiers, target
 * names and loadError() first, then collects aliases through aliasLink() and after them the .wants
 * and .requires links. The caller gets either the complete list or a refusal, never a part of the
 * list. No state is kept between calls, so the functions can be used in any order, as the index
 * does when it asks installable() or loadError() alone.
 */
#include "UnitInstall.h"

namespace {

StartupRefusal refusal(StartupRefusal::Reason reason, const std::string& subject,
                       const std::string& message) {
    return {reason, subject, message};
}

} // namespace

bool UnitInstall::installable(const UnitFile& unit) {
    return !unit.wantedBy.empty() || !unit.requiredBy.empty() || !unit.alias.empty() || !unit.also.empty();
}

// The suffixes must match, so "b.socket" cannot be an alias of "a.service". Callers must tell the
// two empty results apart: no value refuses the whole unit, an empty string only leaves this alias
// out.
std::optional<std::string> UnitInstall::aliasLink(const std::string& name, const std::string& fileName,
                                                  const std::string& alias) {
    if (!UnitFile::validName(alias) || UnitFile::suffixOf(alias) != UnitFile::suffixOf(fileName))
        return std::nullopt;
    std::string link = alias;
    if (UnitFile::isTemplate(fileName)) {
        // A template's aliases are templates or instances; enabled as an instance, its template aliases take
        // that instance and an instance alias must have it.
        const bool instance = UnitFile::isInstance(name);
        if (UnitFile::isTemplate(alias)) {
            if (instance)
                link = UnitFile::withInstance(alias, UnitFile::instanceOf(name));
        } else if (!UnitFile::isInstance(alias) ||
                   (instance && UnitFile::instanceOf(alias) != UnitFile::instanceOf(name))) {
            return std::nullopt;
        }
    } else if (UnitFile::isTemplate(alias) || UnitFile::isInstance(alias)) {
        return std::nullopt;
    }
    if (link == name || link == fileName)
        return std::string();
    return link;
}

std::optional<StartupRefusal> UnitInstall::loadError(const std::string& fileName, const UnitFile& unit) {
    for (const std::string& other : unit.also)
        if (!UnitFile::validName(other))
            return refusal(StartupRefusal::badName, other,
                           "Also=" + other + " of " + fileName + " is not a unit name");
    // The instance is tested as part of the full name, since the length and characters of a unit
    // name are judged as a whole.
    if (UnitFile::isTemplate(fileName) && !unit.defaultInstance.empty() &&
        !UnitFile::validName(UnitFile::withInstance(fileName, unit.defaultInstance)))
        return refusal(StartupRefusal::badInstance, unit.defaultInstance,
                       "DefaultInstance=" + unit.defaultInstance + " of " + fileName +
                           " is not an instance name");
    return std::nullopt;
}

// `why` must not be null: each refusal writes to it unchecked. It is left alone on success.
std::optional<std::vector<UnitInstall::Link>> UnitInstall::links(const std::string& name,
                                                                 const std::string& fileName,
                                                                 const UnitFile& unit, StartupRefusal* why) {
    if (unit.specifiers) {
        *why = refusal(StartupRefusal::specifiers, name,
                       "the [Install] section of " + name + " uses specifiers");
        return std::nullopt;
    }
    for (const std::vector<std::string>* targets : {&unit.wantedBy, &unit.requiredBy})
        for (const std::string& target : *targets)
            if (!UnitFile::validName(target)) {
                *why = refusal(StartupRefusal::badName, target, "\"" + target + "\" is not a unit name");
                return std::nullopt;
            }
    if (auto error = loadError(fileName, unit)) {
        *why = std::move(*error);
        return std::nullopt;
    }
    // The name that the link folders get: an instance as it is; a template by its default instance, or by its
    // own name in the folders of templates.
    const bool bareTemplate = UnitFile::isTemplate(name);
    const std::string instance = bareTemplate && !unit.defaultInstance.empty()
                                     ? UnitFile::withInstance(name, unit.defaultInstance)
                                     : std::string();
    std::vector<Link> out;
    // A target listed twice gives one link. The same target in both lists gives two, because
    // ".wants" and ".requires" are different folders.
    auto add = [&out](Link link) {
        for (const Link& l : out)
            if (l == link)
                return;
        out.push_back(std::move(link));
    };
    for (const std::string& alias : unit.alias) {
        auto link = aliasLink(name, fileName, alias);
        if (!link) {
            *why = refusal(StartupRefusal::badAlias, alias, "cannot alias " + name + " as " + alias);
            return std::nullopt;
        }
        if (!link->empty())
            add({{}, *link});
    }
    auto by = [&](const std::vector<std::string>& targets, const char* suffix) {
        for (const std::string& target : targets) {
            std::string linked = name;
            if (bareTemplate)
                linked = !instance.empty() ? instance : UnitFile::isTemplate(target) ? name : std::string();
            if (!linked.empty())
                add({target + suffix, linked});
        }
    };
    by(unit.wantedBy, ".wants");
    by(unit.requiredBy, ".requires");
    return out;
}
