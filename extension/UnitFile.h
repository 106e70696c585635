#pragma once
// A systemd unit file as far as startup items need it: the links of its [Install] section, the first command
// of a service, the service that a socket, a timer or a path starts; and the forms of unit names
// ("x.service", the template "x@.service", its instance "x@i.service").

#include <optional>
#include <string>
#include <vector>

struct UnitFile {
    std::vector<std::string> wantedBy, requiredBy, alias, also;
    std::string defaultInstance;
    // The first ExecStart= of a service: the program, then its arguments.
    std::optional<std::vector<std::string>> exec;
    std::string service; // Service= of a socket
    std::string unit;    // Unit= of a timer or a path
    bool accept = false; // Accept= of a socket
    // The [Install] section uses specifiers ("%i"), which the links are not made for.
    bool specifiers = false;

    // Reads the text of a unit file as systemd does: sections, comments, lines continued by "\", lists that
    // an empty assignment empties, command lines split into words with their quotes and escapes.
    static UnitFile parse(const std::string& text);

    // A name of a known kind of unit, of the characters systemd allows.
    static bool validName(const std::string& name);
    static std::string suffixOf(const std::string& name); // ".service"
    static std::string stemOf(const std::string& name);   // the name without its suffix
    static bool isTemplate(const std::string& name);      // "x@.service"
    static bool isInstance(const std::string& name);      // "x@i.service"
    static std::string templateOf(const std::string& instance);
    static std::string instanceOf(const std::string& instance);
    static std::string withInstance(const std::string& templateName, const std::string& instance);
};
