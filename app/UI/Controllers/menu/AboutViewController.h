#pragma once

#include "SVGImageView.h"
#include "ViewController.h"

#include <QLabel>
#include <QPointer>

#include <QMap>
#include <optional>

// The about window's content: the app's icon, name and version.
class AboutViewController : public ViewController {
    Q_OBJECT
  public:
    explicit AboutViewController(QObject* parent = nullptr);

    QPointer<SVGImageView> icon;
    QPointer<QLabel> titleL;
    QPointer<QLabel> versionL;

    void loadView() override;
    void viewDidLoad() override;

    // The main bundle's information dictionary as text values (the app's Contents/Info.plist); tests
    // replace it.
    static QMap<QString, QString> infoDictionary();
    static void setInfoDictionaryForTesting(std::optional<QMap<QString, QString>> info);
};
