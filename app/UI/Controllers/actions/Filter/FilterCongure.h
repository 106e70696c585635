#pragma once

#include "ValueFilterModel.h"

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

// What the record filter lets through: the event types by symbolic action name, then the process value
// filters and the path value filters, all joined by AND. The masks and the enabled lists are derived and
// valid only after update() (isActive() runs it).
class FilterCongure {
  public:
    using Models = std::vector<std::shared_ptr<ValueFilterModel>>;

    // Posted (no object) by the editors whenever they change a configuration.
    static constexpr const char* changedNotification = "FilterCongure.changedNotification";

    // Every symbolic action name of the event catalogue (32), built once.
    static const std::set<std::string>& allActions();

    std::set<std::string> actions = allActions();
    Models procFilterModels;
    Models pathFileterModels;

    // Bit n: action n of monitor type 0, 1, 2, 3 passes.
    uint32_t execMask = 0;
    uint32_t fileMask = 0;
    uint32_t procMask = 0;
    uint32_t netMask = 0;
    // The models that are enabled and have a value, in list order.
    Models procEnableModels;
    Models pathEnableModels;
    // Their values lower-cased, in the same order (what the filter searches for).
    std::vector<std::string> procEnableValues;
    std::vector<std::string> pathEnableValues;

    // The masks from `actions`; names the catalogue does not know set no bit.
    void updateMasks();
    // updateMasks(), then the two enabled lists and their lower-cased values.
    void update();
    // Whether the configuration filters anything: runs update(); true when `actions` is not every action, or
    // an enabled process or path filter with a value exists.
    bool isActive();
    // A configuration with the same actions and new models of the same fields in the same order; its derived
    // fields keep their defaults until its update().
    std::shared_ptr<FilterCongure> copy() const;
    // The mask of a monitor type (0 to 3), 0 for any other.
    uint32_t mask(uint32_t monType) const;

    // Same actions (as sets) and equal models, element by element; derived fields take no part.
    bool operator==(const FilterCongure& other) const;
};
