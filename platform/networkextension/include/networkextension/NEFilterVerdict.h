#pragma once
// What a filter provider answers about a flow.

namespace ne {

class NEFilterVerdict {
  public:
    virtual ~NEFilterVerdict() = default;
    // Whether the source reports the flow's events (its close) to the provider.
    bool shouldReport = false;
    void setShouldReport(bool value) { shouldReport = value; }
};

} // namespace ne
