#pragma once
// The unit folders of one scope (the system's or a user's) read once for a request: the units that the
// search order finds, their links, which of them are startup items, and the links that switching one
// makes and removes. Used by SystemdUnits; not an interface of its own.

#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "FolderAccess.h"
#include "StartupRefusal.h"
#include "SystemdUnits.h"
#include "UnitFile.h"
#include "UnitInstall.h"

namespace unitindex {

using folders::Fd;

// The kinds of unit that are items.
inline constexpr const char* kItemSuffixes[] = {".service", ".socket", ".timer", ".path"};
// The folders of a unit's links, named after the unit that pulls the linked ones in.
inline constexpr const char* kLinkFolderSuffixes[] = {".wants", ".requires", ".upholds"};
inline constexpr int kMaxDepth = 8;
inline constexpr int kMaxChase = 32;

inline constexpr auto validUnitName = &UnitFile::validName;
inline constexpr auto suffixOf = &UnitFile::suffixOf;
inline constexpr auto stemOf = &UnitFile::stemOf;
inline constexpr auto isTemplate = &UnitFile::isTemplate;
inline constexpr auto isInstance = &UnitFile::isInstance;
inline constexpr auto templateOf = &UnitFile::templateOf;
inline constexpr auto instanceOf = &UnitFile::instanceOf;
inline constexpr auto withInstance = &UnitFile::withInstance;

// The folder that the unit folders' paths are under ("" on the machine itself).
std::string root();

// Unit names and paths.
bool isItemKind(const std::string& name);
std::string baseName(const std::string& path);
// An absolute path with "." and ".." taken away by their text (as a link's text is read).
std::string normalized(const std::string& path);
// Names in a folder, in order; the descriptor stays open.
std::vector<std::string> namesIn(int dirFd);
bool isLinkFolder(const std::string& name);
// A change that the file system refused.
StartupRefusal errorText(const std::string& what, int error);

// ---------------------------------------------------------------------------------------------------------
// The unit folders of a scope

struct Folder {
    std::string name;               // the folder as systemd names the files in it
    std::vector<std::string> names; // every name it goes by (both on a merged /usr)
    bool config = false;            // the administrator's or the user's: links are made and removed here
    bool home = false;              // the user's own
    Fd fd;                          // open for the whole request; -1 when it cannot be opened
};

// A top-level name of the folders, the first that the search order finds.
struct Entry {
    // A unit file; a masked name; a name whose file lies out of the folders; another name of a unit (alias).
    enum class Kind { file, masked, elsewhere, alias } kind = Kind::file;
    size_t folder = 0;    // where the unit file lies (for a link to a file of another folder, that folder)
    std::string fileName; // its name there (of an alias: the unit's name)
};

// A link: in a link folder ("multi-user.target.wants") of a folder, or an alias at a config folder's top.
struct Link {
    size_t folder = 0;
    std::string dir; // the link folder; empty at the top
    std::string name;
    std::string target;
};

// One item: the unit's name (an instance for a template) and its file.
struct Row {
    std::string name;
    size_t folder = 0;
    std::string fileName;
    bool vendor = false;  // started by the packages' links
    bool enabled = false; // linked by the administrator or the user
};

class Index {
  public:
    Index(SystemdUnits::Scope scope, const std::string& home);

    SystemdUnits::Scope scope;
    std::string rootPath, home;
    std::vector<Folder> folders;
    std::map<std::string, Entry> units;
    std::vector<Link> links;

    const UnitFile* parsed(size_t folder, const std::string& fileName);
    std::vector<Row> rows();
    // The row of an instance of an installable template in `folder` that no link names (yet, or any more):
    // it can be switched on, as `systemctl enable` takes any instance.
    std::optional<Row> instanceRow(const std::string& name, size_t folder);
    // The item of a row; `deletable` tells whether the delete action is offered (deleteRefusal has none).
    std::optional<SystemdUnits::Item> item(const Row& row, bool deletable = false);
    // Why deleting a row's unit is refused, if it is; `owners` are the packages of the files that dpkg's
    // database names (PackageOwner), `databaseError` the error of reading it (0: read whole).
    std::optional<StartupRefusal>
    deleteRefusal(const Row& row, const std::map<std::string, std::string>& owners, int databaseError) const;
    // The path of a row's unit file as the packages name it.
    std::string filePath(const Row& row) const;
    // The folder (index) that has the path among its names.
    std::optional<size_t> folderNamed(const std::string& path) const;
    // Where the text of a link in `folder`/`dir` points: a folder of the scope and a name in it.
    std::optional<std::pair<size_t, std::string>> inside(const std::string& target, size_t folder,
                                                         const std::string& dir) const;
    // The file entry of a unit or, for an instance without a file of its own, of its template.
    const Entry* fileOf(const std::string& name) const;

    bool enable(const Row& row, StartupRefusal* why);
    // Removes the links of `names` in the config folders of a row (systemctl's rules: a link of one of the
    // names, of an instance of one, or leading to a file of one of the names or to one of `paths`).
    bool removeLinks(const Row& row, std::set<std::string> names, std::set<std::string> paths,
                     StartupRefusal* why);
    // The config folders a row's links are made in (the first) and removed from (all).
    std::vector<size_t> configFolders(const Row& row) const;
    // The unit and the units of its Also= (and theirs), each with its file. For `enabling`, units taken along
    // whose [Install] section systemctl cannot load are passed over.
    std::vector<std::pair<std::string, const Entry*>> installSet(const std::string& name, const Entry& entry,
                                                                 bool enabling = false);

  private:
    void scan(size_t index);
    std::optional<std::vector<std::string>> programOf(const std::string& name, const UnitFile& unit);
    // The path of a program that ExecStart= names without a folder, as systemd finds it.
    std::string resolvedProgram(const std::string& program) const;
    bool linkedFrom(const std::string& name, const std::string& fileName, const UnitFile& unit,
                    bool config) const;
    std::string chase(size_t folder, const std::string& dir, const std::string& text) const;
    // One pass over a folder and the folders below it; `removed` tells whether a link went.
    bool walkRemove(size_t folder, int dirFd, const std::string& dir, int depth,
                    const std::set<std::string>& names, std::set<std::string>& paths, bool& removed,
                    StartupRefusal* why);
    std::map<std::pair<size_t, std::string>, std::optional<UnitFile>> parsed_;
};

} // namespace unitindex
