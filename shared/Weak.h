#pragma once

#include <memory>

// A box that holds one object weakly: it never keeps the object alive, and `object` reads empty once the
// object has gone. Lists that must name objects without owning them keep their members in such boxes.
template <class T> class Weak {
  public:
    Weak() = default;
    explicit Weak(const std::shared_ptr<T>& target) : object(target) {}

    std::weak_ptr<T> object;
};
