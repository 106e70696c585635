#pragma once

#include <QByteArray>
#include <QColor>
#include <QImage>
#include <QSize>
#include <QString>

#include <optional>

// Replaces the value of every six-digit fill attribute (fill="#rrggbb", either case) with `hex`; three-digit
// fills, "none", strokes and style attributes stay as they are, and so does all text around the matches.
QString recolorSVG(const QString& svg, const QString& hex);

// The text handed to the SVG renderer. The renderer reads an eight-digit colour as #AARRGGBB, while icon
// tints are written #rrggbbaa: such a fill becomes the six-digit colour plus a fill-opacity attribute.
QString svgTextForRenderer(const QString& svg);

// Reads an SVG file as text (a byte-order mark selects the encoding, UTF-8 otherwise). On failure the
// reason is printed to standard output and nothing is returned.
std::optional<QString> readSVGText(const QString& path);

// The document's own size, or nothing when the renderer makes no document of the text.
std::optional<QSize> svgDocumentSize(const QByteArray& data);

// Renders an SVG document into an image of `size` (device-independent pixels, at `scale` device pixels
// each), keeping the document's aspect ratio and centring it. A null image when no document can be made.
QImage renderSVG(const QByteArray& data, const QSize& size, qreal scale = 1.0);
