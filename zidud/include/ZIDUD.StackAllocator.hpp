// Stack arena allocator: small containers take their first blocks from a
// fixed arena placed beside them (stack_source) and fall back to the heap
// when it is full (stack_allocator).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <type_traits>

#include "LogPrint.h"

namespace VivedOzuzoveDezezazudNs {

namespace StackAllocatorDetail {
inline constexpr const char* Module = "references/VivedOzuzoveDezezazud/interface/./HPP/ZIDUD";
inline constexpr int EndCheckLine = 150;
inline constexpr std::size_t Granularity = 16;

constexpr std::size_t RoundUp(std::size_t bytes) noexcept {
    return (bytes + Granularity - 1) / Granularity * Granularity;
}
}  // namespace StackAllocatorDetail

// A fixed arena of Blocks 16-byte blocks used as a stack: blocks are handed
// out from top upwards, and only the block handed out last is taken back for
// reuse. Not copyable: a copy of the owner gets a fresh arena of its own.
template <std::size_t Blocks>
class stack_source {
public:
    static constexpr std::size_t Size = Blocks * StackAllocatorDetail::Granularity;

    stack_source() noexcept : begin_(buffer_), endBuffer_(buffer_ + Size), top_(buffer_) {}
    stack_source(const stack_source&) = delete;
    stack_source& operator=(const stack_source&) = delete;

    // An arena block of bytes, or null when the arena has no room left.
    void* allocate(std::size_t bytes) noexcept {
        if (bytes > static_cast<std::size_t>(endBuffer_ - top_)) {
            return nullptr;
        }
        unsigned char* block = top_;
        const std::size_t step = StackAllocatorDetail::RoundUp(bytes);
        top_ = step > static_cast<std::size_t>(endBuffer_ - top_) ? endBuffer_ : top_ + step;
        return block;
    }

    // False when p is not an arena block (it came from the heap). A block
    // reaching past the arena is a broken invariant. The topmost block is
    // taken back; others stay reserved until the arena goes away.
    bool deallocate(void* pointer, std::size_t bytes) noexcept {
        auto* p = static_cast<unsigned char*>(pointer);
        const auto address = reinterpret_cast<std::uintptr_t>(p);
        if (address < reinterpret_cast<std::uintptr_t>(begin_) ||
            address >= reinterpret_cast<std::uintptr_t>(endBuffer_)) {
            return false;
        }
        if (bytes > static_cast<std::size_t>(endBuffer_ - p)) {
            RaiseConditionViolation("(p + n) <= endBuffer", StackAllocatorDetail::Module,
                                    StackAllocatorDetail::EndCheckLine);
        }
        const std::size_t step = StackAllocatorDetail::RoundUp(bytes);
        if (step <= static_cast<std::size_t>(top_ - p) && p + step == top_) {
            top_ = p;
        }
        return true;
    }

    bool owns(const void* pointer) const noexcept {
        const auto address = reinterpret_cast<std::uintptr_t>(pointer);
        return address >= reinterpret_cast<std::uintptr_t>(begin_) &&
               address < reinterpret_cast<std::uintptr_t>(endBuffer_);
    }

    std::size_t used() const noexcept { return static_cast<std::size_t>(top_ - begin_); }

private:
    alignas(16) unsigned char buffer_[Size];
    unsigned char* begin_;
    unsigned char* endBuffer_;
    unsigned char* top_;
};

// Allocator over a stack_source with a fallback allocator for the rest.
// Copies and rebinds keep the source pointer; swapping two containers swaps
// their allocators too, so every block goes back to the arena it came from.
template <class T, class Fallback = std::allocator<T>, class Source = stack_source<16>>
class stack_allocator {
public:
    using value_type = T;
    using source_type = Source;
    using propagate_on_container_copy_assignment = std::false_type;
    using propagate_on_container_move_assignment = std::true_type;
    using propagate_on_container_swap = std::true_type;
    using is_always_equal = std::false_type;

    template <class U>
    struct rebind {
        using other = stack_allocator<U, typename std::allocator_traits<Fallback>::template rebind_alloc<U>, Source>;
    };

    stack_allocator() noexcept = default;
    explicit stack_allocator(Source* source) noexcept : source_(source) {}
    template <class U, class F>
    stack_allocator(const stack_allocator<U, F, Source>& other) noexcept
        : fallback_(other.fallback()), source_(other.source()) {}

    T* allocate(std::size_t n) {
        const std::size_t bytes = n * sizeof(T);
        if (source_ != nullptr) {
            if (void* block = source_->allocate(bytes)) {
                return static_cast<T*>(block);
            }
        }
        return std::allocator_traits<Fallback>::allocate(fallback_, n);
    }

    void deallocate(T* p, std::size_t n) noexcept {
        if (source_ != nullptr && source_->deallocate(p, n * sizeof(T))) {
            return;
        }
        std::allocator_traits<Fallback>::deallocate(fallback_, p, n);
    }

    // Containers copied from one with an arena start without one of their own.
    stack_allocator select_on_container_copy_construction() const noexcept { return stack_allocator(); }

    Source* source() const noexcept { return source_; }
    const Fallback& fallback() const noexcept { return fallback_; }

    template <class U, class F>
    bool operator==(const stack_allocator<U, F, Source>& other) const noexcept {
        return source_ == other.source();
    }

private:
    [[no_unique_address]] Fallback fallback_{};
    Source* source_ = nullptr;
};

}  // namespace VivedOzuzoveDezezazudNs
