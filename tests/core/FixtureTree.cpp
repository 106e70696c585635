/*
 * Creates a uniquely named temporary folder that tests fill by relative path, and swaps an
 * environment variable for the length of a scope. Both destructors put things back, so a test
 * needs no cleanup code.
 */
#include "FixtureTree.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace fs = std::filesystem;

FixtureTree::FixtureTree() {
    std::string tmpl = (fs::temp_directory_path() / "tarvex-core-XXXXXX").string();
    // mkdtemp rewrites the six X's in place, so it needs the string's own writable buffer.
    if (!::mkdtemp(tmpl.data()))
        throw std::runtime_error("mkdtemp failed");
    root_ = tmpl;
}

FixtureTree::~FixtureTree() {
    std::error_code ec;
    // The error_code overload reports failure without throwing, which a destructor must not do.
    fs::remove_all(root_, ec);
}

void FixtureTree::file(const std::string& rel, const std::string& content) const {
    fs::path p = fs::path(root_) / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
}

void FixtureTree::dir(const std::string& rel) const {
    fs::create_directories(fs::path(root_) / rel);
}

void FixtureTree::link(const std::string& rel, const std::string& target) const {
    fs::path p = fs::path(root_) / rel;
    fs::create_directories(p.parent_path());
    fs::create_symlink(target, p);
}

ScopedEnv::ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* v = std::getenv(name)) {
        had_ = true;
        // Copied before setenv runs, since that call may invalidate the pointer from getenv.
        old_ = v;
    }
    ::setenv(name, value.c_str(), 1);
}

ScopedEnv::~ScopedEnv() {
    if (had_)
        ::setenv(name_.c_str(), old_.c_str(), 1);
    else
        ::unsetenv(name_.c_str());
}
