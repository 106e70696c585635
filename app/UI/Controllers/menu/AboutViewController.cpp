/*
 * Shows the icon, the name and the version read from the bundle's information. loadView() builds
 * the labels with a placeholder in the version label, and viewDidLoad() must come after it because
 * it writes to that label. infoDictionary() is static and prefers the replacement held by
 * testInfo() over the bundle.
 */
#include "AboutViewController.h"

#include "Bundle.h"
#include "DynamicColor.h"
#include "NamedImage.h"
#include "systemextensions/SystemExtensionManager.h"

#include <QVBoxLayout>

namespace {
std::optional<QMap<QString, QString>>& testInfo() {
    // Empty means no replacement; an engaged but empty map still counts as one and hides the
    // bundle's values.
    static std::optional<QMap<QString, QString>> info;
    return info;
}
} // namespace

AboutViewController::AboutViewController(QObject* parent) : ViewController(parent) {
    setTitle(QStringLiteral("关于 Tarvex"));
}

QMap<QString, QString> AboutViewController::infoDictionary() {
    if (testInfo())
        return *testInfo();
    const std::string bundle = sysext::SystemExtensionManager::ownBundlePath();
    if (bundle.empty())
        return {};
    return Bundle::infoStrings(QString::fromStdString(bundle));
}

void AboutViewController::setInfoDictionaryForTesting(std::optional<QMap<QString, QString>> info) {
    // Passing nullopt brings the bundle's values back.
    testInfo() = std::move(info);
}

void AboutViewController::loadView() {
    auto* root = new QWidget();
    root->resize(300, 220);
    auto* box = new QVBoxLayout(root);
    box->setContentsMargins(30, 24, 30, 24);
    box->setSpacing(10);
    icon = new SVGImageView(root);
    icon->setFixedSize(96, 96);
    icon->svgFile = NamedImage::path(QStringLiteral("AppIcon"));
    titleL = new QLabel(QStringLiteral("Tarvex"), root);
    QFont titleFont = titleL->font();
    titleFont.setPixelSize(18);
    titleFont.setBold(true);
    titleL->setFont(titleFont);
    versionL = new QLabel(QStringLiteral("版本"), root);
    box->addWidget(icon, 0, Qt::AlignHCenter);
    box->addWidget(titleL, 0, Qt::AlignHCenter);
    box->addWidget(versionL, 0, Qt::AlignHCenter);
    setView(root);
}

void AboutViewController::viewDidLoad() {
    const QMap<QString, QString> info = infoDictionary();
    // Without the key, as when no bundle path is found, the label keeps its placeholder 版本.
    if (info.contains(QStringLiteral("CFBundleShortVersionString")))
        versionL->setText(info.value(QStringLiteral("CFBundleShortVersionString")));
    QFont font = versionL->font();
    font.setPixelSize(12);
    versionL->setFont(font);
}
