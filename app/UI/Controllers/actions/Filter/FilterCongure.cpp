/*
 * Turns the editable filter settings into the forms a record test can use quickly: one bit mask
 * per monitor type and lists of the active value filters with lower-cased texts. The derived
 * fields are snapshots, so any edit to the actions or models needs another update() before they
 * agree again. Comparison and copying work on the editable settings alone.
 */
#include "FilterCongure.h"

#include "ActionPF.h"
#include "TextMatch.h"

#include <algorithm>

namespace {
bool sameModels(const FilterCongure::Models& a, const FilterCongure::Models& b) {
    // The four-iterator form also compares lengths, so lists of different size are unequal; two
    // null entries count as equal.
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const auto& x, const auto& y) {
        if (!x || !y)
            return !x && !y;
        return *x == *y;
    });
}

// The result shares the models with the source list, so a later edit shows through it, but not in
// the lower-cased values.
FilterCongure::Models enabledWithValue(const FilterCongure::Models& models) {
    FilterCongure::Models out;
    for (const auto& m : models)
        if (m && m->enable && !m->value.empty())
            out.push_back(m);
    return out;
}

FilterCongure::Models copies(const FilterCongure::Models& models) {
    FilterCongure::Models out;
    out.reserve(models.size());
    // A null entry stays null and keeps its position.
    for (const auto& m : models)
        out.push_back(m ? std::make_shared<ValueFilterModel>(*m) : nullptr);
    return out;
}
} // namespace

const std::set<std::string>& FilterCongure::allActions() {
    // The set is allocated once and never deleted, so references to it stay valid until the
    // process ends.
    static const std::set<std::string>* all = [] {
        auto* s = new std::set<std::string>;
        for (const auto& entry : ActionPF::shared().actNameDic)
            s->insert(entry.first);
        return s;
    }();
    return *all;
}

void FilterCongure::updateMasks() {
    execMask = fileMask = procMask = netMask = 0;
    const auto& names = ActionPF::shared().actNameDic;
    for (const auto& name : actions) {
        auto found = names.find(name);
        if (found == names.end())
            continue;
        const auto [type, act] = found->second;
        // Shifting a 32-bit value by 32 or more is undefined. Action 3, for example, gives 1u << 3
        // = 8.
        if (act >= 32)
            continue;
        const uint32_t bit = 1u << act;
        switch (type) {
        case 0:
            execMask |= bit;
            break;
        case 1:
            fileMask |= bit;
            break;
        case 2:
            procMask |= bit;
            break;
        case 3:
            netMask |= bit;
            break;
        default:
            break;
        }
    }
}

void FilterCongure::update() {
    updateMasks();
    procEnableModels = enabledWithValue(procFilterModels);
    pathEnableModels = enabledWithValue(pathFileterModels);
    procEnableValues.clear();
    for (const auto& m : procEnableModels)
        procEnableValues.push_back(textmatch::lowercased(m->value));
    pathEnableValues.clear();
    for (const auto& m : pathEnableModels)
        pathEnableValues.push_back(textmatch::lowercased(m->value));
}

bool FilterCongure::isActive() {
    update();
    // An empty action set differs too, so it counts as active although its masks let nothing
    // through.
    if (actions != allActions())
        return true;
    if (!procEnableModels.empty())
        return true;
    return !pathEnableModels.empty();
}

std::shared_ptr<FilterCongure> FilterCongure::copy() const {
    auto out = std::make_shared<FilterCongure>();
    out->actions = actions;
    out->procFilterModels = copies(procFilterModels);
    out->pathFileterModels = copies(pathFileterModels);
    return out;
}

uint32_t FilterCongure::mask(uint32_t monType) const {
    switch (monType) {
    case 0:
        return execMask;
    case 1:
        return fileMask;
    case 2:
        return procMask;
    case 3:
        return netMask;
    default:
        return 0;
    }
}

bool FilterCongure::operator==(const FilterCongure& other) const {
    return actions == other.actions && sameModels(pathFileterModels, other.pathFileterModels) &&
           sameModels(procFilterModels, other.procFilterModels);
}
