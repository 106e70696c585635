#pragma once

// What a tool tip shows, read the way Qt's tool-tip label reads it, and outside texts that look like HTML.

#include <QString>
#include <QStringList>
#include <QTextDocument>
#include <QVariant>

// The text a tool tip shows for `tip`: its label takes a text that might be rich text as HTML.
inline QString shownToolTip(const QVariant& tip) {
    const QString text = tip.toString();
    if (!Qt::mightBeRichText(text))
        return text;
    QTextDocument document;
    document.setHtml(text);
    return document.toPlainText();
}

// Names and values that any local process or device may choose, each of which HTML would change: tags that
// style, link or load an image, entities, runs of blanks and a line break.
inline const QStringList& htmlLikeTexts() {
    static const QStringList texts = {
        QStringLiteral("<b>x</b>"),
        QStringLiteral("x<a href='https://example.com/'>y</a>"),
        QStringLiteral("/tmp/<font color=#ececec>/a"),
        QStringLiteral("<img src='/tmp/i.png'>"),
        QStringLiteral("&lt;&amp;"),
        QStringLiteral("<i>a  b</i>\n<u>c</u>"),
    };
    return texts;
}
