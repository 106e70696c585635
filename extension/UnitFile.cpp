/*
 * Takes unit names apart and reads the text of a unit file into a UnitFile, keeping nothing
 * between calls. The name helpers all rest on stemOf and suffixOf, which cut at the last dot.
 * parse puts continued lines together, follows the current section and sends the values it knows
 * to their fields: lists go through commandWords, a command through execOf, which strips its
 * prefixes and then uses commandWords as well. Only validName judges a name; the helpers that
 * build or split one take it as it comes.
 */
#include "UnitFile.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <iterator>

namespace {

// The kinds of unit that systemd knows by their suffix.
const char* const kUnitSuffixes[] = {".service",   ".socket", ".timer", ".path",  ".target", ".mount",
                                     ".automount", ".swap",   ".slice", ".scope", ".device"};

} // namespace

std::string UnitFile::suffixOf(const std::string& name) {
    size_t dot = name.rfind('.');
    return dot == std::string::npos ? std::string() : name.substr(dot);
}

std::string UnitFile::stemOf(const std::string& name) {
    size_t dot = name.rfind('.');
    return dot == std::string::npos ? name : name.substr(0, dot);
}

bool UnitFile::validName(const std::string& name) {
    if (name.empty() || name.size() > 255)
        return false;
    const std::string suffix = suffixOf(name);
    // The suffix must be one of the known kinds and leave a stem before it: ".service" alone is
    // refused.
    if (suffix.empty() || suffix.size() == name.size() ||
        std::none_of(std::begin(kUnitSuffixes), std::end(kUnitSuffixes),
                     [&](const char* s) { return suffix == s; }))
        return false;
    const std::string stem = stemOf(name);
    size_t at = stem.find('@');
    if (at == 0 || (at != std::string::npos && stem.find('@', at + 1) != std::string::npos))
        return false;
    for (unsigned char c : stem)
        if (!std::isalnum(c) && !std::strchr(":-_.\\@", c))
            return false;
    return true;
}

bool UnitFile::isTemplate(const std::string& name) {
    const std::string stem = stemOf(name);
    return !stem.empty() && stem.back() == '@';
}

bool UnitFile::isInstance(const std::string& name) {
    const std::string stem = stemOf(name);
    size_t at = stem.find('@');
    // The npos test has to come first: npos + 1 wraps to 0 and would make a plain "x.service" an
    // instance. "x@.service" fails the second test, as nothing follows its "@".
    return at != std::string::npos && at + 1 < stem.size();
}

std::string UnitFile::templateOf(const std::string& name) {
    const std::string stem = stemOf(name);
    return stem.substr(0, stem.find('@') + 1) + suffixOf(name);
}

std::string UnitFile::instanceOf(const std::string& name) {
    const std::string stem = stemOf(name);
    // Empty for a template; a name without "@" gives its whole stem, so ask isInstance first.
    return stem.substr(stem.find('@') + 1);
}

std::string UnitFile::withInstance(const std::string& templateName, const std::string& instance) {
    const std::string stem = stemOf(templateName);
    return stem + instance + suffixOf(templateName);
}

namespace {

std::string trimmed(const std::string& s) {
    size_t b = s.find_first_not_of(" \t");
    if (b == std::string::npos)
        return {};
    size_t e = s.find_last_not_of(" \t");
    return s.substr(b, e - b + 1);
}

// The words of a command line as systemd splits them: blanks separate, quotes group, backslashes escape.
std::vector<std::string> commandWords(const std::string& text) {
    std::vector<std::string> out;
    std::string word;
    // Kept apart from word, since a quoted empty string is a word too: a "b c"d "" gives three
    // words: a, b cd and an empty one.
    bool inWord = false;
    char quote = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        // Looked at before the quotes, so that an escaped quote neither opens nor closes a group.
        // A backslash that ends the text is kept as it is.
        if (c == '\\' && i + 1 < text.size()) {
            char n = text[++i];
            switch (n) {
            case 'n':
                word += '\n';
                break;
            case 't':
                word += '\t';
                break;
            case 's':
                word += ' ';
                break;
            default:
                word += n;
                break;
            }
            inWord = true;
            continue;
        }
        if (quote) {
            if (c == quote)
                quote = 0;
            else
                word += c;
            continue;
        }
        if (c == '"' || c == '\'') {
            quote = c;
            inWord = true;
            continue;
        }
        if (c == ' ' || c == '\t') {
            if (inWord)
                out.push_back(std::move(word));
            word.clear();
            inWord = false;
            continue;
        }
        word += c;
        inWord = true;
    }
    // The last word has no blank behind it; one whose quote was never closed is kept as well.
    if (inWord)
        out.push_back(std::move(word));
    return out;
}

std::optional<std::vector<std::string>> execOf(const std::string& value) {
    size_t i = 0;
    bool ownArgv0 = false;
    // Prefixes may come in any order: "-@/bin/sh mysh -c x" skips two characters, and dropping
    // "mysh" leaves /bin/sh, -c, x.
    while (i < value.size() && std::strchr("-@:+!", value[i])) {
        ownArgv0 = ownArgv0 || value[i] == '@';
        ++i;
    }
    std::vector<std::string> words = commandWords(value.substr(i));
    if (words.empty() || words[0].empty())
        return std::nullopt;
    // With "@" the second word is the name the program is started under, not an argument.
    if (ownArgv0 && words.size() >= 2)
        words.erase(words.begin() + 1);
    return words;
}

bool yes(const std::string& value) {
    return value == "yes" || value == "true" || value == "on" || value == "1" || value == "y" || value == "t";
}

} // namespace

UnitFile UnitFile::parse(const std::string& text) {
    UnitFile u;
    std::string section;
    std::string line;
    size_t pos = 0;
    // Repeated assignments add to the list, duplicates included. A "%" in a value sets the flag,
    // but its words are still stored unexpanded.
    auto list = [&u](std::vector<std::string>& into, const std::string& value) {
        if (value.empty()) {
            into.clear();
            return;
        }
        if (value.find('%') != std::string::npos)
            u.specifiers = true;
        for (std::string& w : commandWords(value))
            into.push_back(std::move(w));
    };
    while (pos < text.size()) {
        // One line, with its continuations ("\" at the end joins the next line with a blank).
        line.clear();
        for (;;) {
            size_t end = text.find('\n', pos);
            std::string part = text.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
            pos = end == std::string::npos ? text.size() : end + 1;
            if (!part.empty() && part.back() == '\r')
                part.pop_back();
            // Only the first part of a line can be a comment, and a comment that ends in "\" does
            // not swallow the line after it.
            const bool comment =
                line.empty() && (trimmed(part).rfind('#', 0) == 0 || trimmed(part).rfind(';', 0) == 0);
            // The "\r" is already gone here, so files with CRLF ends continue too. On the last
            // line of the text nothing is left to join, and the "\" stays.
            if (!comment && !part.empty() && part.back() == '\\' && pos < text.size()) {
                part.back() = ' ';
                line += part;
                continue;
            }
            line += part;
            break;
        }
        const std::string l = trimmed(line);
        if (l.empty() || l[0] == '#' || l[0] == ';')
            continue;
        if (l[0] == '[') {
            size_t close = l.find(']');
            // A header without "]" leaves the section empty, so the assignments below it are
            // ignored until the next header.
            section = close == std::string::npos ? std::string() : l.substr(1, close - 1);
            continue;
        }
        // Split at the first "=", so that a value such as "/bin/a --x=1" keeps its own.
        size_t eq = l.find('=');
        if (eq == std::string::npos)
            continue;
        const std::string key = trimmed(l.substr(0, eq)), value = trimmed(l.substr(eq + 1));
        if (section == "Install") {
            if (key == "WantedBy")
                list(u.wantedBy, value);
            else if (key == "RequiredBy")
                list(u.requiredBy, value);
            else if (key == "Alias")
                list(u.alias, value);
            else if (key == "Also")
                list(u.also, value);
            else if (key == "DefaultInstance") {
                // A single value, not a list: the last assignment wins, and an empty one takes it
                // back.
                u.defaultInstance = value;
                if (value.find('%') != std::string::npos)
                    u.specifiers = true;
            }
        } else if (section == "Service" && key == "ExecStart") {
            // An empty assignment empties the list: the first command is the next one.
            if (value.empty())
                u.exec.reset();
            else if (!u.exec)
                u.exec = execOf(value);
        } else if (section == "Socket") {
            if (key == "Service")
                u.service = value;
            else if (key == "Accept")
                u.accept = yes(value);
        } else if ((section == "Timer" || section == "Path") && key == "Unit") {
            u.unit = value;
        }
    }
    return u;
}
