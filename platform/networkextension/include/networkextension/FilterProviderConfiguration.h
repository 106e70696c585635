#pragma once
// The provider part of the content filter's configuration: what the filter provider is given to judge.

namespace ne {

class FilterProviderConfiguration {
  public:
    bool filterSockets = false;
    bool filterPackets = false;

    bool operator==(const FilterProviderConfiguration&) const = default;
};

} // namespace ne
