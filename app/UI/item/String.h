#pragma once

#include <QString>

#include <optional>
#include <vector>

// Text search of the screens: the three search modes and the hits that the cells highlight.
class String {
  public:
    enum class SearchType : int {
        contains = 0,             // the word is a substring of the value, case-sensitive
        containsIgnoringCase = 1, // both lowercased, then substring
        regularExpression = 2,    // the word is a pattern that matches somewhere in the value
    };
    // A hit: `length` UTF-16 units of the searched text from `location`.
    struct Range {
        qsizetype location = 0;
        qsizetype length = 0;
        bool operator==(const Range&) const = default;
    };

    // The mode of a raw value: 0, 1 and 2; nothing for any other value.
    static std::optional<SearchType> searchType(int raw);

    // Every match of `word`, taken as a regular-expression pattern, in `text`, in the order found. In
    // containsIgnoringCase both are lowercased first; the hits are given in positions of `text` itself,
    // always inside it, also where lowercasing changed the length. A word that is not a valid pattern
    // prints the compile error to standard output and gives no hits.
    static std::vector<Range> ranges(const QString& text, const QString& word, SearchType type);
};
