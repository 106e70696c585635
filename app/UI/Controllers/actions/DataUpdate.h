#pragma once

// A listener told that an indexed source of activity records changed its count.
class DataUpdate {
  public:
    virtual ~DataUpdate() = default;
    virtual void update() = 0;
};
