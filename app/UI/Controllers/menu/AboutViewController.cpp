#include "AboutViewController.h"

#include "DynamicColor.h"
#include "NamedImage.h"
#include "systemextensions/SystemExtensionManager.h"

#include <QFile>
#include <QVBoxLayout>

#include <plist/plist.h>

namespace {
std::optional<QMap<QString, QString>>& testInfo() {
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
    QMap<QString, QString> out;
    const std::string bundle = sysext::SystemExtensionManager::ownBundlePath();
    if (bundle.empty())
        return out;
    QFile file(QString::fromStdString(bundle + "/Contents/Info.plist"));
    if (!file.open(QIODevice::ReadOnly))
        return out;
    const QByteArray data = file.readAll();
    plist_t root = nullptr;
    plist_from_memory(data.constData(), static_cast<uint32_t>(data.size()), &root);
    if (!root)
        return out;
    if (plist_get_node_type(root) == PLIST_DICT) {
        plist_dict_iter it = nullptr;
        plist_dict_new_iter(root, &it);
        for (;;) {
            char* key = nullptr;
            plist_t value = nullptr;
            plist_dict_next_item(root, it, &key, &value);
            if (!key)
                break;
            if (value && plist_get_node_type(value) == PLIST_STRING) {
                char* text = nullptr;
                plist_get_string_val(value, &text);
                out.insert(QString::fromUtf8(key), QString::fromUtf8(text ? text : ""));
                free(text);
            }
            free(key);
        }
        free(it);
    }
    plist_free(root);
    return out;
}

void AboutViewController::setInfoDictionaryForTesting(std::optional<QMap<QString, QString>> info) {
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
    if (info.contains(QStringLiteral("CFBundleShortVersionString")))
        versionL->setText(info.value(QStringLiteral("CFBundleShortVersionString")));
    QFont font = versionL->font();
    font.setPixelSize(12);
    versionL->setFont(font);
}
