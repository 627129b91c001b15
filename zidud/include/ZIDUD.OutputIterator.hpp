// Type-erased output iterators: a producer hands values to a consumer's
// container without knowing its type (a deque, a list, a container with a
// stack arena).
#pragma once

#include <utility>

namespace VivedOzuzoveDezezazudNs {

template <class T>
class IOutputIterator {
public:
    virtual ~IOutputIterator() = default;
    // Appends one value to the wrapped container.
    virtual void Put(const T& value) = 0;

    IOutputIterator& operator=(const T& value) {
        Put(value);
        return *this;
    }
    IOutputIterator& operator*() { return *this; }
    IOutputIterator& operator++() { return *this; }

protected:
    IOutputIterator() noexcept = default;
    IOutputIterator(const IOutputIterator&) noexcept = default;
};

// The output iterator that appends to a container with push_back.
template <class Container>
class OutputIteratorVirtualizer final : public IOutputIterator<typename Container::value_type> {
public:
    explicit OutputIteratorVirtualizer(Container& target) noexcept : container(target) {}
    void Put(const typename Container::value_type& value) override { container.push_back(value); }

    using IOutputIterator<typename Container::value_type>::operator=;

private:
    Container& container;
};

}  // namespace VivedOzuzoveDezezazudNs
