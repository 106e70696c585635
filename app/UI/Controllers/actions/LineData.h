#pragma once
// An indexed source of activity records (3152 bytes each), and its listener.

#include <cstdint>
#include <functional>
#include <memory>

#include "DataUpdate.h"
#include "qxk_uvetra_moninfo.h"

class LineData {
  public:
    virtual ~LineData() = default;
    // Number of records.
    virtual int64_t count() = 0;
    // The record at an index below count(), or null.
    virtual const qxk_uvetra_moninfo* line(int64_t index) = 0;
    // Empties the source; the completion receives true when it was cleared.
    virtual void clear(std::function<void(bool)> completion) = 0;
    // The listener, held weakly.
    virtual std::weak_ptr<DataUpdate> nextUpdate() const = 0;
    virtual void setNextUpdate(std::weak_ptr<DataUpdate> listener) = 0;
};
