#pragma once

#include "NSEdgeInsets.h"
#include "String.h"

#include <QString>

#include <atomic>

// The shared display settings: the search mode in force, the insets of property-value cells, and
// whether System Integrity Protection is off (worked out once per run).
class Local {
  public:
    static Local& shared();

    String::SearchType searchType() const { return searchType_.load(); }
    void setSearchType(String::SearchType type) { searchType_.store(type); }

    // Top 0, left 0, bottom 0, right 10.
    static const NSEdgeInsets& cellInsets();

    // True when the status program ("/usr/bin/csrutil", here the bundle's own, see SipStatus) run with
    // "status" ends with status 0 and prints "System Integrity Protection status: disabled". Worked out
    // on the first read, on the reading thread (others wait), and kept for the run.
    static bool sipDisabled();
    // The same check against a given program, not kept (the first read of sipDisabled runs it).
    static bool checkSipDisabled(const QString& program);

  private:
    Local() = default;
    std::atomic<String::SearchType> searchType_{String::SearchType::containsIgnoringCase};
};
