#pragma once

#include "ViewController.h"

#include <QString>

#include <functional>
#include <memory>

// Scenes by storyboard name ("Main", "Proc", "Actions", "Guide", "TOOL") and identifier, built in code.
// The app registers each scene's factory once at start-up; screens instantiate by identifier.
class Storyboard {
  public:
    using Factory = std::function<ViewController*()>;

    // Registers (or replaces) the factory of a scene. Thread: main thread, like every use of scenes.
    static void registerScene(const QString& storyboard, const QString& identifier, Factory factory);
    template <class T> static void registerScene(const QString& storyboard, const QString& identifier) {
        registerScene(storyboard, identifier, [] { return static_cast<ViewController*>(new T()); });
    }
    // The scene that instantiateInitialController() makes.
    static void setInitialScene(const QString& storyboard, const QString& identifier);
    // Drops every registration (tests).
    static void clearRegistry();

    // The storyboard of that name, or nullptr when no scene is registered under it.
    static std::shared_ptr<Storyboard> storyboardWithName(const QString& name);

    QString name() const { return name_; }
    bool hasScene(const QString& identifier) const;
    // A new controller of the scene, owned by the caller; nullptr for an unknown identifier.
    ViewController* instantiateControllerWithIdentifier(const QString& identifier) const;
    ViewController* instantiateInitialController() const;

    template <class T> T* instantiate(const QString& identifier) const {
        ViewController* made = instantiateControllerWithIdentifier(identifier);
        T* typed = qobject_cast<T*>(made);
        if (made && !typed)
            delete made;
        return typed;
    }

    explicit Storyboard(QString name) : name_(std::move(name)) {}

  private:
    QString name_;
};
