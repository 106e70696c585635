/*
 * Checks the recolouring of SVG text and the view and button that draw the result. The text tests
 * compare strings, while the drawing tests write small files into a temporary directory, set a
 * file and perhaps a tint, run a layout pass and look at the middle pixel. File, tint and
 * appearance are read during the pass, so a change to one of them is followed by layout(), a
 * resize or a palette change before the image is examined. The light or dark override is static
 * state shared between tests, and the fixture resets it.
 */
#include "NSColor.h"
#include "NamedColor.h"
#include "SVGImageButton.h"
#include "SVGImageView.h"
#include "SystemAppearance.h"
#include "recolorSVG.h"

#include <QApplication>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

struct RecolorCase {
    const char* name;
    QString svg;
    QString hex;
    QString expected;
};

TEST(RecolorSVG, ReplacesSixDigitFillsOnly) {
    // A match takes exactly six hex digits of either case between the quotes of a fill attribute.
    // A value of seven digits such as #ff00001 stays whole instead of having its first six
    // replaced. The new colour goes in as given, even with eight digits.
    const RecolorCase cases[] = {
        {"two six-digit fills change, a three-digit one stays",
         R"(<svg><path fill="#ff0000"/><path fill="#ff0000"/><path fill="#fff"/></svg>)", "#0000ff",
         R"(<svg><path fill="#0000ff"/><path fill="#0000ff"/><path fill="#fff"/></svg>)"},
        {"upper-case digits match", R"(<rect fill="#FFFFFF"/>)", "#1a2b3c", R"(<rect fill="#1a2b3c"/>)"},
        {"none, strokes and style attributes stay",
         R"(<path fill="none" stroke="#ff0000" style="fill:#ff0000"/>)", "#00ff00",
         R"(<path fill="none" stroke="#ff0000" style="fill:#ff0000"/>)"},
        {"seven or eight digits do not match", R"(<a fill="#ff00001"/><b fill="#ff000080"/>)", "#00ff00",
         R"(<a fill="#ff00001"/><b fill="#ff000080"/>)"},
        {"text around the matches is copied, Chinese included",
         QStringLiteral(R"(<svg><title>刷新图标</title><g fill="#123456">文字</g>尾</svg>)"), "#abcdef",
         QStringLiteral(R"(<svg><title>刷新图标</title><g fill="#abcdef">文字</g>尾</svg>)")},
        {"adjacent matches", R"(fill="#000000"fill="#111111")", "#222222", R"(fill="#222222"fill="#222222")"},
        {"an eight-digit hex is written as given", R"(<p fill="#000000"/>)", "#ff00007f",
         R"(<p fill="#ff00007f"/>)"},
        {"no fill at all", "<svg/>", "#000000", "<svg/>"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(recolorSVG(c.svg, c.hex), c.expected) << c.name;
}

TEST(RecolorSVG, TakesTheColoursHexText) {
    const QString svg = R"(<p fill="#FF0000"/>)";
    EXPECT_EQ(recolorSVG(svg, NSColor::hexString(QColor::fromRgbF(0, 0, 1, 1))), R"(<p fill="#0000ff"/>)");
    // An opaque colour is written with six digits and a translucent one gets its alpha appended.
    // 0.5 of 255 is 127.5, which is cut to 127, or 7f.
    EXPECT_EQ(recolorSVG(svg, NSColor::hexString(QColor::fromRgbF(1, 0, 0, 0.5))),
              R"(<p fill="#ff00007f"/>)");
}

TEST(RecolorSVG, RendererTextSplitsEightDigitFills) {
    // The last two digits turn into an opacity: hex 80 is 128, and 128 / 255 is 0.501961. A fill
    // of six digits passes through untouched.
    EXPECT_EQ(svgTextForRenderer(R"(<p fill="#0000ff80"/><q fill="#00ff00"/>)"),
              R"(<p fill="#0000ff" fill-opacity="0.501961"/><q fill="#00ff00"/>)");
}

// Gives each test a temporary directory of its own, removed along with the fixture, and helpers to
// fill it and to sample an image.
class SvgFiles : public ::testing::Test {
  protected:
    // EXPECT is used because ASSERT cannot stand in a function that returns a value. The file is
    // closed when the local QFile is destroyed on return, so its text is written out before the
    // caller uses the path.
    QString write(const QString& name, const QString& text) {
        const QString path = dir.filePath(name);
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(text.toUtf8());
        return path;
    }
    // A 20 × 20 square in one colour.
    QString square(const QString& name, const QString& fill = "#ff0000") {
        return write(name,
                     QString(R"(<svg xmlns="http://www.w3.org/2000/svg" width="20" height="20" )"
                             R"(viewBox="0 0 20 20"><rect x="0" y="0" width="20" height="20" fill="%1"/>)"
                             R"(<title>方块</title></svg>)")
                         .arg(fill));
    }
    // Without this a test that ends in dark mode would pass that setting on to the next one.
    void TearDown() override { SystemAppearance::setDarkOverride(std::nullopt); }

    // Works in the image's own pixels, so the device scale does not matter. For 20 by 20 it reads
    // 10, 10, far from the edges where smoothing could mix colours.
    static QColor centre(const QImage& image) {
        return image.pixelColor(image.width() / 2, image.height() / 2);
    }

    QTemporaryDir dir;
};

TEST_F(SvgFiles, ViewRendersTheRecolouredFileOpaqueAndSemiTransparent) {
    // The alphas are 0.5 × 255 = 127.5 and 0.25 × 255 = 63.75, both cut down. The tolerance of 1
    // in the check also admits rounding up.
    struct Case {
        QColor tint;
        int red, green, blue, alpha;
    } cases[] = {
        {QColor::fromRgbF(0, 0, 1, 1), 0, 0, 255, 255},
        {QColor::fromRgbF(0, 0, 1, 0.5), 0, 0, 255, 127},
        {QColor::fromRgbF(0, 1, 0, 0.25), 0, 255, 0, 63},
    };
    const QString path = square("red.svg");
    for (const auto& c : cases) {
        // A new view for each tint ensures that no image from the case before can satisfy the
        // checks.
        SVGImageView view;
        view.resize(20, 20);
        view.svgFile = path;
        view.color = c.tint;
        view.layout();
        ASSERT_FALSE(view.image().isNull());
        const QColor pixel = centre(view.image());
        EXPECT_EQ(pixel.red(), c.red) << c.tint.name(QColor::HexArgb).toStdString();
        EXPECT_EQ(pixel.green(), c.green);
        EXPECT_EQ(pixel.blue(), c.blue);
        EXPECT_NEAR(pixel.alpha(), c.alpha, 1);
    }
}

TEST_F(SvgFiles, ViewWithoutColourKeepsTheFilesColours) {
    SVGImageView view;
    view.resize(20, 20);
    view.svgFile = square("green.svg", "#00ff00");
    view.layout();
    EXPECT_EQ(centre(view.image()), QColor(0, 255, 0));
}

TEST_F(SvgFiles, ViewScalesDownProportionallyAndNeverUp) {
    SVGImageView view;
    view.svgFile = square("red.svg");
    // The width is the tighter limit: 20 shrinks to 10, and the height follows to 10 although 40
    // is available. In the 100 by 100 frame the image stays at its own 20 by 20.
    view.resize(10, 40);
    view.layout();
    // Dividing by the pixel ratio gives the size in widget units, so the check holds on scaled
    // displays too.
    EXPECT_EQ(view.image().size() / view.image().devicePixelRatio(), QSize(10, 10));
    view.resize(100, 100);
    view.layout();
    EXPECT_EQ(view.image().size() / view.image().devicePixelRatio(), QSize(20, 20));
}

TEST_F(SvgFiles, FailuresKeepOrClearTheImageAsTheyShould) {
    SVGImageView view;
    view.resize(20, 20);
    view.svgFile = square("red.svg");
    view.layout();
    ASSERT_FALSE(view.image().isNull());

    // The two failures differ: a file that cannot be read leaves the picture alone, while text
    // that is read but is no SVG removes it. The unreadable file has to come first, while there is
    // still a picture to keep.
    view.svgFile = dir.filePath("missing.svg");
    view.layout();
    EXPECT_FALSE(view.image().isNull()) << "an unreadable file keeps the previous image";

    view.svgFile = write("broken.svg", "this is no svg");
    view.layout();
    EXPECT_TRUE(view.image().isNull()) << "text without a document clears the image";
}

TEST_F(SvgFiles, AppearanceDictionaryPicksTheFileAndFileWins) {
    const QString light = square("light.svg", "#ff0000");
    const QString dark = square("dark.svg", "#0000ff");
    SVGImageView view;
    view.resize(20, 20);
    // Maps appearance names to file paths. The entry is chosen during the pass, so each switch of
    // the override below needs its own layout().
    view.dic = std::map<QString, QString>{{SVGImageView::aquaAppearance, light},
                                          {SVGImageView::darkAquaAppearance, dark}};
    SystemAppearance::setDarkOverride(false);
    view.layout();
    EXPECT_EQ(centre(view.image()), QColor(255, 0, 0));
    SystemAppearance::setDarkOverride(true);
    view.layout();
    EXPECT_EQ(centre(view.image()), QColor(0, 0, 255));

    // The dictionary is still set, so a green pixel shows that it was passed over.
    view.svgFile = square("green.svg", "#00ff00");
    view.layout();
    EXPECT_EQ(centre(view.image()), QColor(0, 255, 0)) << "svgFile is used when both are set";

    SVGImageView lightOnly;
    lightOnly.resize(20, 20);
    lightOnly.dic = std::map<QString, QString>{{SVGImageView::aquaAppearance, light}};
    SystemAppearance::setDarkOverride(false);
    // A first pass in light mode provides the red picture. The dark pass then finds no entry and
    // must leave it there.
    lightOnly.layout();
    SystemAppearance::setDarkOverride(true);
    lightOnly.layout();
    EXPECT_EQ(centre(lightOnly.image()), QColor(255, 0, 0)) << "no dark entry: the previous image stays";
}

TEST_F(SvgFiles, ViewRendersAgainOnResizeAndPaletteChange) {
    SVGImageView view;
    view.svgFile = square("red.svg");
    view.resize(20, 20);
    view.show();
    QApplication::processEvents();
    EXPECT_EQ(centre(view.image()), QColor(255, 0, 0));
    view.color = QColor(0, 0, 255);
    // layout() is not called here: the palette change alone must start the pass that picks up the
    // new tint.
    view.setPalette(QPalette(QColor(30, 30, 30)));
    EXPECT_EQ(centre(view.image()), QColor(0, 0, 255)) << "an appearance change is a layout pass";
    view.color = QColor(0, 255, 0);
    view.resize(10, 10);
    EXPECT_EQ(centre(view.image()), QColor(0, 255, 0));
    // Grabbing the widget checks that the new image is also painted, not just stored.
    const QImage shown = view.grab().toImage();
    EXPECT_EQ(shown.pixelColor(shown.width() / 2, shown.height() / 2), QColor(0, 255, 0));
}

TEST_F(SvgFiles, NamedTintFollowsTheAppearance) {
    const auto light = NamedColor::color("tabIconColor", false);
    const auto dark = NamedColor::color("tabIconColor", true);
    // Both entries are dereferenced below, so the test stops here if either is missing.
    ASSERT_TRUE(light && dark);
    SVGImageView view;
    view.resize(20, 20);
    view.svgFile = square("red.svg");
    view.color = DynamicColor::named("tabIconColor");
    view.show();
    SystemAppearance::setDarkOverride(false);
    // The override is set before the palette, because the palette change starts the pass that
    // reads it.
    view.setPalette(QPalette(QColor(240, 240, 240)));
    // rgb() leaves alpha out, so the comparison concerns the hue alone even if the named colour is
    // translucent.
    EXPECT_EQ(centre(view.image()).rgb(), light->rgb());
    SystemAppearance::setDarkOverride(true);
    view.setPalette(QPalette(QColor(30, 30, 30)));
    EXPECT_EQ(centre(view.image()).rgb(), dark->rgb());

    view.color = DynamicColor::named("noSuchColour");
    view.layout();
    EXPECT_EQ(centre(view.image()), QColor(255, 0, 0)) << "an unknown name leaves the file's colours";
}

TEST_F(SvgFiles, ButtonRendersAtItsFrameSize) {
    SVGImageButton button;
    button.svgFile = square("red.svg");
    button.color = QColor::fromRgbF(0, 0, 1, 0.5);
    button.resize(24, 24);
    button.show();
    QApplication::processEvents();
    const qreal scale = button.image().devicePixelRatio();
    // The button draws at the full frame size, here 24 from a 20 by 20 file, whereas the view does
    // not enlarge.
    EXPECT_EQ(button.image().size(), QSize(24, 24) * scale);
    EXPECT_EQ(button.iconSize(), QSize(24, 24));
    EXPECT_NEAR(centre(button.image()).alpha(), 127, 1);
    EXPECT_EQ(centre(button.image()).blue(), 255);

    // The shown button renders again on the resize itself, and the image takes the frame's 40 by
    // 30 although the file is square.
    button.resize(40, 30);
    EXPECT_EQ(button.image().size(), QSize(40, 30) * scale) << "a resize renders at the new size";

    // Failures follow the same rule as in the view: unreadable keeps, unparsable clears. Here the
    // button's icon must be emptied along with the image.
    button.svgFile = dir.filePath("missing.svg");
    button.layout();
    EXPECT_FALSE(button.image().isNull());
    button.svgFile = write("broken.svg", "<svg");
    button.layout();
    EXPECT_TRUE(button.image().isNull());
    EXPECT_TRUE(button.icon().isNull());
}

} // namespace
