#pragma once
// A temporary folder tree for fixture tests, removed when the object goes.

#include <string>

class FixtureTree {
  public:
    FixtureTree();
    ~FixtureTree();
    FixtureTree(const FixtureTree&) = delete;
    FixtureTree& operator=(const FixtureTree&) = delete;

    const std::string& root() const { return root_; }
    // Writes a file (creating its folders) below the root.
    void file(const std::string& rel, const std::string& content) const;
    void dir(const std::string& rel) const;
    void link(const std::string& rel, const std::string& target) const;
    std::string path(const std::string& rel) const { return root_ + "/" + rel; }

  private:
    std::string root_;
};

// Sets an environment variable for the life of the object.
class ScopedEnv {
  public:
    ScopedEnv(const char* name, const std::string& value);
    ~ScopedEnv();

  private:
    std::string name_;
    std::string old_;
    bool had_ = false;
};
