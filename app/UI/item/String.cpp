/*
 * Finds the matches of a word in a text and reports them as positions in that text. Every mode
 * runs the word as a regular expression; only containsIgnoringCase differs, searching a lowercased
 * copy. lowercase() records where each lowered unit came from, and ranges() uses that record to
 * map the hits back.
 */
#include "String.h"

#include <QRegularExpression>

#include <algorithm>
#include <cstdio>

std::optional<String::SearchType> String::searchType(int raw) {
    // Checked before the cast, so only the three declared enumerators can result.
    if (raw < 0 || raw > 2)
        return std::nullopt;
    return static_cast<SearchType>(raw);
}

namespace {
// The text lowercased character by character, with, for each unit of the result, the start and the end
// of the character of the original text that produced it.
struct Lowered {
    // The three members run in parallel: start and end hold one entry for each unit of text.
    QString text;
    std::vector<qsizetype> start;
    std::vector<qsizetype> end;
};

Lowered lowercase(const QString& original) {
    Lowered out;
    out.text.reserve(original.size());
    qsizetype i = 0;
    while (i < original.size()) {
        qsizetype width = 1;
        // A surrogate pair is lowercased as one character, since neither half has a case mapping
        // alone. An unpaired surrogate passes as a single unit.
        if (original.at(i).isHighSurrogate() && i + 1 < original.size() &&
            original.at(i + 1).isLowSurrogate())
            width = 2;
        const QString lower = original.mid(i, width).toLower();
        for (qsizetype k = 0; k < lower.size(); ++k) {
            out.start.push_back(i);
            out.end.push_back(i + width);
        }
        out.text += lower;
        i += width;
    }
    return out;
}
} // namespace

std::vector<String::Range> String::ranges(const QString& text, const QString& word, SearchType type) {
    std::vector<Range> hits;
    const bool lower = type == SearchType::containsIgnoringCase;
    const Lowered lowered = lower ? lowercase(text) : Lowered{};
    const QString& subject = lower ? lowered.text : text;

    QRegularExpression expression(lower ? word.toLower() : word);
    if (!expression.isValid()) {
        std::printf("%s\n", QStringLiteral(
                                "Error Domain=QRegularExpression Code=%1 \"%2\" (pattern \"%3\", offset %4)")
                                .arg(1)
                                .arg(expression.errorString(), expression.pattern())
                                .arg(expression.patternErrorOffset())
                                .toUtf8()
                                .constData());
        std::fflush(stdout);
        return hits;
    }
    auto matches = expression.globalMatch(subject);
    while (matches.hasNext()) {
        const QRegularExpressionMatch match = matches.next();
        qsizetype begin = match.capturedStart();
        qsizetype finish = match.capturedEnd();
        if (lower) {
            // Back to positions of the shown text; a hit that starts or ends inside the expansion of one
            // character covers that whole character.
            const qsizetype size = static_cast<qsizetype>(lowered.start.size());
            // If the first unit of a two-unit text lowers to two units, start is {0,0,1} and end
            // is {1,1,2}, so a match at 2..3 becomes location 1, length 1. An empty match at the
            // very end has no entry and maps to text.size().
            const qsizetype mappedBegin = begin < size ? lowered.start[begin] : text.size();
            // The end comes from the last matched unit, as finish itself is one past it. An empty
            // match has no such unit and keeps length 0.
            const qsizetype mappedEnd = finish > begin ? lowered.end[finish - 1] : mappedBegin;
            begin = mappedBegin;
            finish = mappedEnd;
        }
        begin = std::clamp<qsizetype>(begin, 0, text.size());
        finish = std::clamp<qsizetype>(finish, begin, text.size());
        hits.push_back(Range{begin, finish - begin});
    }
    return hits;
}
