/*
 * Keeps one process-wide registry of scene factories and makes controllers from it. A Storyboard
 * object holds only its name and looks the scenes up on each call, so scenes registered later are
 * found and clearing the registry empties existing objects too. The initial controller takes the
 * same way as the others, after its identifier is looked up.
 */
#include "Storyboard.h"

#include <map>

namespace {
struct Registry {
    // storyboard name -> identifier -> factory
    std::map<QString, std::map<QString, Storyboard::Factory>> scenes;
    std::map<QString, QString> initial;
};

// Built on the first call, so registering works even while other static objects are being
// initialised.
Registry& registry() {
    static Registry r;
    return r;
}
} // namespace

void Storyboard::registerScene(const QString& storyboard, const QString& identifier, Factory factory) {
    registry().scenes[storyboard][identifier] = std::move(factory);
}

void Storyboard::setInitialScene(const QString& storyboard, const QString& identifier) {
    registry().initial[storyboard] = identifier;
}

void Storyboard::clearRegistry() {
    registry().scenes.clear();
    registry().initial.clear();
}

std::shared_ptr<Storyboard> Storyboard::storyboardWithName(const QString& name) {
    // Only registered scenes count here; setting an initial scene does not make a storyboard
    // known.
    if (registry().scenes.count(name) == 0)
        return nullptr;
    return std::make_shared<Storyboard>(name);
}

bool Storyboard::hasScene(const QString& identifier) const {
    auto board = registry().scenes.find(name_);
    return board != registry().scenes.end() && board->second.count(identifier) != 0;
}

ViewController* Storyboard::instantiateControllerWithIdentifier(const QString& identifier) const {
    auto board = registry().scenes.find(name_);
    if (board == registry().scenes.end())
        return nullptr;
    auto scene = board->second.find(identifier);
    // An empty factory is treated like an unknown scene, because calling it would throw.
    if (scene == board->second.end() || !scene->second)
        return nullptr;
    ViewController* controller = scene->second();
    if (controller)
        controller->setStoryboardOrigin(name_, identifier);
    return controller;
}

ViewController* Storyboard::instantiateInitialController() const {
    auto initial = registry().initial.find(name_);
    if (initial == registry().initial.end())
        return nullptr;
    // The identifier was not checked when it was set; one without a scene gives nullptr here.
    return instantiateControllerWithIdentifier(initial->second);
}
