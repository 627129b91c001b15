// Collection interfaces, the array list Collections::List with its
// enumerator, the enumeration functions and the ResultList reply record.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <new>
#include <string>
#include <type_traits>

#include "ZIDUD.SmartPtr.hpp"
#include "ZIDUD.hpp"

namespace VivedOzuzoveDezezazudNs {
namespace Collections {

// Supplies the enumeration and collection interfaces and a growable array list that implements
// them and reports refused changes as int result codes. An insertion first passes a check of the
// list's state, then EnsureRoom and SetCapacity provide the array, the tail is shifted and the
// count is raised last. Range operations pull from an IEnumerable through BeginEnumeration and
// EnumerateNext, so the source need not be a list. The policy Op decides equality and cloning of
// elements, while ListElement decides what a vacated slot keeps. A failed allocation during
// construction, or Dispose, clears the inherited instanced marker; Count then answers -1 and
// changes are refused.
template <class T>
class IEnumerator {
public:
    virtual ~IEnumerator() = default;
    virtual T Current() = 0;
    virtual bool MoveNext() = 0;
    virtual bool Reset() = 0;
};

template <class T>
class IEnumerable {
public:
    virtual ~IEnumerable() = default;
    // List and Dictionary answer -1 when not instanced, so callers test for <= 0 rather than == 0
    // before they enumerate.
    virtual int Count() const = 0;
    virtual SharedPtr<IEnumerator<T>> GetEnumerator() const = 0;
};

// Declared ahead because ICollection names it in CopyTo, while IList itself derives from
// ICollection.
template <class T>
class IList;

template <class T>
class ICollection : public virtual IEnumerable<T>, public virtual IDisposable {
public:
    virtual bool IsReadOnly() const = 0;
    virtual int Add(const T& item) = 0;
    virtual int AddRange(const IEnumerable<T>& source) = 0;
    virtual int Clear() = 0;
    virtual bool Contains(const T& item) const = 0;
    // List and Dictionary forward this to the destination's SetRange, which overwrites existing
    // elements and never grows the destination; it must already hold enough elements.
    virtual int CopyTo(IList<T>& destination) const = 0;
    virtual int CopyTo(IList<T>& destination, int index) const = 0;
    virtual int Remove(const T& item) = 0;
};

template <class T>
class IList : public virtual ICollection<T> {
public:
    // Two ways to read: in List this one raises a condition violation on a bad index, while the
    // overload with an out parameter answers a result code.
    virtual T Get(int index) const = 0;
    virtual T& ItemAt(int index) = 0;
    virtual int IndexOf(const T& item) const = 0;
    virtual int Insert(int index, const T& item) = 0;
    virtual int Insert(int index, const T& item, int count) = 0;
    virtual int InsertRange(int index, const IEnumerable<T>& source) = 0;
    virtual int Get(int index, T& out) const = 0;
    virtual int RemoveAt(int index) = 0;
    virtual int RemoveRange(int index, int count) = 0;
    virtual int Set(int index, const T& item) = 0;
    virtual int Set(int index, const T& item, int count) = 0;
    virtual int SetRange(int index, const IEnumerable<T>& source) = 0;
};

// The source's enumerator, reset, or empty when the source holds nothing.
template <class T>
SharedPtr<IEnumerator<T>> BeginEnumeration(const IEnumerable<T>& source) {
    // Also catches the -1 of a collection that is not instanced, so its enumerator is never
    // requested.
    if (source.Count() <= 0) {
        return SharedPtr<IEnumerator<T>>();
    }
    SharedPtr<IEnumerator<T>> enumerator = source.GetEnumerator();
    if (!enumerator) {
        return enumerator;
    }
    // Enumeration must start before the first element, whatever position the source hands its
    // enumerator out in.
    enumerator->Reset();
    return enumerator;
}

// Next element into out; false at the end or for an empty enumerator.
template <class T>
bool EnumerateNext(const SharedPtr<IEnumerator<T>>& enumerator, T& out) {
    // On false, out keeps its former value; an empty enumerator counts as an ended one, which lets
    // callers loop over BeginEnumeration's result unchecked.
    if (!enumerator || !enumerator->MoveNext()) {
        return false;
    }
    out = enumerator->Current();
    return true;
}

// How a removed slot is cleared: texts are emptied, references dropped,
// numbers zeroed; plain records keep their value.
template <class T, class Enable = void>
struct ListElement {
    static void Clear(T&) noexcept {}
};

// The Enable parameter of the primary template exists for this match: enable_if removes the
// specialisation for non-arithmetic types, which then fall back to the one that does nothing.
template <class T>
struct ListElement<T, std::enable_if_t<std::is_arithmetic_v<T>>> {
    static void Clear(T& element) noexcept { element = T(); }
};

template <>
struct ListElement<std::string> {
    static void Clear(std::string& element) noexcept { element.clear(); }
};

// Without the reset, a slot past the count would keep its object alive until the slot is reused or
// the array replaced.
template <class U>
struct ListElement<SharedPtr<U>> {
    static void Clear(SharedPtr<U>& element) noexcept { element.Reset(); }
};

template <class U>
struct ListElement<WeakPtr<U>> {
    static void Clear(WeakPtr<U>& element) noexcept { element.Reset(); }
};

template <>
struct ListElement<RawPtr> {
    static void Clear(RawPtr& element) noexcept { element.Reset(); }
};

// Equality of the objects behind two deep-compared references; types with
// a text or value identity specialise it.
template <class U, class Enable = void>
struct DeepEquality {
    // Needs a U whose Equals accepts a pointer to U; both references are known to be non-empty
    // when _DeepOperation calls this.
    static bool Equal(const U& a, const U& b) { return a.Equals(&b); }
};

// Element policy: the element type's own equality; copies by assignment.
struct _DefaultOperation {
    template <class T>
    static bool Equal(const T& a, const T& b) {
        return a == b;
    }
    template <class T>
    static void Copy(T& destination, const T& source, bool /*deep*/) {
        destination = source;
    }
};

// Element policy for shared references compared by the objects they point
// to; an empty reference equals nothing.
struct _DeepOperation {
    // Chosen over the general overload for shared pointers because it is more specialised. Two
    // empty references are unequal too, so IndexOf cannot find an empty reference under this
    // policy.
    template <class U>
    static bool Equal(const SharedPtr<U>& a, const SharedPtr<U>& b) {
        return a && b && DeepEquality<U>::Equal(*a, *b);
    }
    template <class T>
    static bool Equal(const T& a, const T& b) {
        return a == b;
    }
    // Copies the reference, not the object behind it, even when deep is set; a cloned list shares
    // its pointees with the original.
    template <class T>
    static void Copy(T& destination, const T& source, bool /*deep*/) {
        destination = source;
    }
};

namespace ListDetail {
// The module path and the line constants are passed to RaiseConditionViolation as fixed values, so
// moving code in this header does not change what a violation reports.
inline constexpr const char* Module = "references/VivedOzuzoveDezezazud/interface/./HPP/ZIDUD.Collections.List";
inline constexpr int InvalidIndexLine = 439;
inline constexpr int NotInstancedLine = 451;
// Lower bound for the starting capacity of a resizable list, whatever size is asked for.
inline constexpr int DefaultCapacity = 10;
inline constexpr int32_t OwnsStorage = 3;
// Capacity could not be allocated.
inline constexpr int ResultNoMemory = -1;
}  // namespace ListDetail

template <class T, class Op = _DefaultOperation>
class List : public Object, public virtual IList<T>, public virtual IResizable, public virtual ICloneable {
public:
    // Keeps a plain pointer, so the list must outlive the enumerator. Dictionary wraps it in an
    // enumerator of its own that also holds the list's shared pointer.
    class ListEnumerator : public Object, public virtual IEnumerator<T> {
    public:
        explicit ListEnumerator(const List* list) noexcept : list_(list) {}
        ~ListEnumerator() override = default;

        // A copy of the element at the current index; a bad index is fatal.
        T Current() override { return list_->Get(index_); }

        // The count is asked anew on every step.
        bool MoveNext() override {
            // With two elements the index goes -1, 0, 1 and the next call answers false without
            // moving on, so an element appended afterwards is still reached. A count of -1 from a
            // disposed list ends the enumeration at once.
            const IEnumerable<T>* source = list_;
            if (index_ >= source->Count() - 1) {
                return false;
            }
            ++index_;
            return true;
        }

        bool Reset() override {
            // Before the first element, so Current raises a violation until MoveNext has
            // succeeded.
            index_ = -1;
            return true;
        }

    private:
        const List* list_;
        int32_t index_ = -1;
    };

    List() noexcept {
        // The constructor is noexcept and the array comes from a nothrow new, so exhausted memory
        // shows as a list that is not instanced; callers have to test for it.
        if (SetCapacity(initialCapacity_) != ResultOk) {
            instanced_ = 0;
        }
    }

    // A list already holding size default elements. A growth factor of 0
    // with a positive size makes it fixed-size.
    explicit List(int size, float growthFactor = 1.0f) noexcept {
        // Zero is accepted only with a positive size, since a fixed-size list without elements
        // could never hold anything. NaN needs its own test because it fails both comparisons.
        if (growthFactor < 0.0f || (growthFactor == 0.0f && size <= 0) || std::isnan(growthFactor)) {
            growthFactor = 1.0f;
        }
        growthFactor_ = growthFactor;
        const int elements = size > 0 ? size : 0;
        if (growthFactor != 0.0f) {
            // Room for one growth step beyond the elements: size 20 with factor 1 gives 20 + 20 =
            // 40, while size 3 gives 6 and is raised to 10. The 64-bit sum cannot overflow before
            // the clamp.
            const int64_t wanted = int64_t{elements} + GrowthStep(growthFactor, elements);
            initialCapacity_ = static_cast<int32_t>(
                std::clamp<int64_t>(wanted, ListDetail::DefaultCapacity, std::numeric_limits<int32_t>::max()));
        } else {
            fixedSize_ = true;
            initialCapacity_ = elements;
        }
        if (SetCapacity(initialCapacity_) != ResultOk) {
            instanced_ = 0;
            return;
        }
        // Set only after the array exists, because SetCapacity copies count_ elements out of the
        // old array, and here there is none.
        count_ = elements;
    }

    // Gives the copy its own array with the same capacity; elements are assigned one by one, so
    // shared pointers in both lists refer to the same objects.
    List(const List& other) noexcept : IList<T>(), IResizable(), ICloneable(), Object(other) {
        CopyFrom(other);
    }

    List& operator=(const List& other) noexcept {
        // Self-assignment must be skipped, since releasing the storage first would destroy the
        // elements about to be copied.
        if (this != &other) {
            ReleaseStorage();
            // Taken over before CopyFrom, which only ever clears the marker; a disposed list
            // becomes usable again when a live one is assigned to it.
            instanced_ = other.instanced_;
            CopyFrom(other);
        }
        return *this;
    }

    ~List() override { ReleaseStorage(); }

    // ---- Object ----

    bool Equals(const Object* other) const override {
        if (other == nullptr) {
            return false;
        }
        // The policy is part of the type, so a list of the same elements with another Op is never
        // equal.
        const List* list = dynamic_cast<const List*>(other);
        if (list == nullptr) {
            return false;
        }
        // Identity comes before the marker and the elements: a disposed list equals itself, and so
        // does a deep-compared list holding empty references.
        if (list == this) {
            return true;
        }
        if (!IsInstanced()) {
            return false;
        }
        const IList<T>* theirs = list;
        // A list that is not instanced reports -1 here and can never match, as count_ is not
        // negative.
        if (count_ != theirs->Count()) {
            return false;
        }
        for (int i = 0; i < count_; ++i) {
            if (!Op::Equal(theirs->Get(i), items_[i])) {
                return false;
            }
        }
        return true;
    }

    // Frees the array (in the owning modes) and clears the marker.
    void Dispose() override {
        // The destructor calls this again after a Dispose, which is harmless because items_ is
        // null by then.
        ReleaseStorage();
        instanced_ = 0;
    }

    // ---- queries ----

    int Count() const override { return IsInstanced() ? count_ : -1; }
    bool IsReadOnly() const override { return IsInstanced() && readOnly_; }
    int Capacity() const override { return IsInstanced() ? capacity_ : -1; }
    float GrowthFactor() const override { return IsInstanced() ? growthFactor_ : -1.0f; }
    bool IsResizable() const override { return IsInstanced() && !fixedSize_; }

    // Refuses every later change of elements, count or capacity; one way.
    int SetReadOnly() noexcept {
        if (!IsInstanced()) {
            return ResultNotInstanced;
        }
        readOnly_ = true;
        return ResultOk;
    }

    // ---- element access ----

    T Get(int index) const override {
        // Also covers a list that is not instanced, whose count_ is 0, so no index is valid.
        if (!IsAValidIndex(index)) {
            RaiseConditionViolation("isAValidIndex(index)", ListDetail::Module, ListDetail::InvalidIndexLine);
        }
        return items_[index];
    }

    // Returns a reference into the array only for a valid index of a writable list; it dangles
    // once the capacity changes. Otherwise the reference is to scratch_, which later calls reuse,
    // and writing to it leaves the list untouched.
    T& ItemAt(int index) override {
        if (!IsInstanced()) {
            RaiseConditionViolation("false", ListDetail::Module, ListDetail::NotInstancedLine);
        }
        if (!IsAValidIndex(index)) {
            ListElement<T>::Clear(scratch_);
            return scratch_;
        }
        if (readOnly_) {
            scratch_ = items_[index];
            return scratch_;
        }
        return items_[index];
    }

    int Get(int index, T& out) const override {
        if (!IsInstanced()) {
            return ResultNotInstanced;
        }
        if (!IsAValidIndex(index)) {
            return ResultBadArgument;
        }
        out = items_[index];
        return ResultOk;
    }

    int IndexOf(const T& item) const override {
        if (!IsInstanced()) {
            return -1;
        }
        for (int i = 0; i < count_; ++i) {
            if (Op::Equal(items_[i], item)) {
                return i;
            }
        }
        return -1;
    }

    bool Contains(const T& item) const override {
        if (!IsInstanced()) {
            return false;
        }
        return this->IndexOf(item) != -1;
    }

    // ---- changes ----

    int Insert(int index, const T& item, int n) override {
        // Arguments are judged before the list's state, so a bad argument gives ResultBadArgument
        // even on a disposed or read-only list. An index past the end is accepted and appends.
        if (index < 0 || n < 1) {
            return ResultBadArgument;
        }
        const int refused = CheckChangeOfCount();
        if (refused != ResultOk) {
            return refused;
        }
        // For example list.Insert(0, list.ItemAt(2)) passes a reference that would name another
        // element after the shift, or freed memory after a growth.
        if (IsInArray(item)) {
            // The item lives in our own array, which growing or shifting moves.
            const T copy = item;
            return InsertCopies(index, copy, n);
        }
        return InsertCopies(index, item, n);
    }

    int Insert(int index, const T& item) override { return this->Insert(index, item, 1); }

    int Add(const T& item) override {
        if (!IsInstanced()) {
            return ResultNotInstanced;
        }
        // Reads count_ itself as the position, so the new element always lands behind the last
        // one.
        return this->Insert(count_, item);
    }

    int InsertRange(int index, const IEnumerable<T>& source) override {
        // The list's enumerator asks for the count on each step, so appending a list to itself
        // would chase its own growing end.
        if (index < 0 || IsSelf(source)) {
            return ResultBadArgument;
        }
        const int refused = CheckChangeOfCount();
        if (refused != ResultOk) {
            return refused;
        }
        // Clamped here as well as in InsertCopies, because position is counted up: starting at 99
        // in a list of 3 must continue with 4, not 100.
        int position = std::min(index, count_);
        SharedPtr<IEnumerator<T>> enumerator = BeginEnumeration(source);
        T element{};
        while (EnumerateNext(enumerator, element)) {
            const int result = InsertCopies(position, element, 1);
            // Elements inserted before the failure stay in the list; there is no rollback.
            if (result != ResultOk) {
                return result;
            }
            ++position;
        }
        return ResultOk;
    }

    int AddRange(const IEnumerable<T>& source) override {
        if (!IsInstanced()) {
            return ResultNotInstanced;
        }
        return this->InsertRange(count_, source);
    }

    int RemoveRange(int index, int n) override {
        if (index < 0 || n <= 0) {
            return ResultBadArgument;
        }
        // Removal changes the count, so a fixed-size list refuses it as well as a read-only one.
        const int refused = CheckChangeOfCount();
        if (refused != ResultOk) {
            return refused;
        }
        if (index >= count_) {
            return ResultBadArgument;
        }
        // A range reaching past the end is cut: index 3 and n 10 on five elements remove two.
        // Subtracting from count_ avoids the overflow that index + n could cause.
        const int removed = std::min(n, count_ - index);
        for (int i = index; i < index + removed; ++i) {
            ListElement<T>::Clear(items_[i]);
        }
        // Removing 2 at index 1 from a b c d e moves d to 1 and e to 2, clears slots 3 and 4, and
        // leaves a count of 3. Going upwards reads each element before its slot is overwritten;
        // the capacity stays.
        for (int i = index + removed; i < count_; ++i) {
            items_[i - removed] = items_[i];
            ListElement<T>::Clear(items_[i]);
        }
        count_ -= removed;
        return ResultOk;
    }

    int RemoveAt(int index) override { return this->RemoveRange(index, 1); }

    int Remove(const T& item) override {
        const int refused = CheckChangeOfCount();
        if (refused != ResultOk) {
            return refused;
        }
        // Finds the first match under Op; later equal elements remain.
        const int index = this->IndexOf(item);
        if (index == -1) {
            return ResultNotFound;
        }
        return this->RemoveAt(index);
    }

    int Set(int index, const T& item, int n) override {
        if (index < 0 || n <= 0) {
            return ResultBadArgument;
        }
        // Fixed size is not tested, because replacing elements leaves the count alone.
        if (!IsInstanced()) {
            return ResultNotInstanced;
        }
        if (readOnly_) {
            return ResultReadOnly;
        }
        // Unlike Insert, nothing is clamped: the whole range must exist already. The 64-bit sum
        // keeps a large index plus n from wrapping.
        if (int64_t{index} + n > count_) {
            return ResultBadArgument;
        }
        const T copy = item;
        for (int i = index; i < index + n; ++i) {
            items_[i] = copy;
        }
        return ResultOk;
    }

    int Set(int index, const T& item) override { return this->Set(index, item, 1); }

    int SetRange(int index, const IEnumerable<T>& source) override {
        if (index < 0 || IsSelf(source)) {
            return ResultBadArgument;
        }
        if (!IsInstanced()) {
            return ResultNotInstanced;
        }
        if (readOnly_) {
            return ResultReadOnly;
        }
        // Checked before the first write, so a source that reports too many elements changes
        // nothing. A source that is not instanced counts as -1 and writes nothing either.
        if (int64_t{index} + source.Count() > count_) {
            return ResultBadArgument;
        }
        SharedPtr<IEnumerator<T>> enumerator = BeginEnumeration(source);
        T element{};
        int position = index;
        // The position test protects the array from an enumerator that yields more than its
        // source's Count announced.
        while (position < count_ && EnumerateNext(enumerator, element)) {
            items_[position++] = element;
        }
        return ResultOk;
    }

    int CopyTo(IList<T>& destination, int index) const override {
        if (!IsInstanced()) {
            return ResultNotInstanced;
        }
        return destination.SetRange(index, *this);
    }

    int CopyTo(IList<T>& destination) const override { return this->CopyTo(destination, 0); }

    int Clear() override {
        const int refused = CheckChangeOfCount();
        if (refused != ResultOk) {
            return refused;
        }
        // Needed even though the capacity is reset below: when it already equals the initial one,
        // SetCapacity keeps the same array with its old slots.
        for (int i = 0; i < count_; ++i) {
            ListElement<T>::Clear(items_[i]);
        }
        count_ = 0;
        return SetCapacity(initialCapacity_);
    }

    // ---- capacity ----

    int Resize(const int& capacity) override {
        // All three refusals share one code here, unlike CheckChangeOfCount. Otherwise the answer
        // is the resulting capacity, not a result code.
        if (!IsInstanced() || fixedSize_ || readOnly_) {
            return ResultNotInstanced;
        }
        // Never drops elements: asking for 5 with 8 elements gives 8. If the allocation fails, the
        // old array stays and its capacity is returned.
        SetCapacity(capacity);
        return capacity_;
    }

    int TrimToSize() override {
        const int refused = CheckChangeOfCount();
        if (refused != ResultOk) {
            return refused;
        }
        return SetCapacity(count_);
    }

    // ---- enumeration and copies ----

    SharedPtr<IEnumerator<T>> GetEnumerator() const override {
        if (!IsInstanced()) {
            return SharedPtr<IEnumerator<T>>();
        }
        return MakeShared<ListEnumerator>(this);
    }

    RawPtr Clone() const override { return Clone(false); }

    // A new heap list with the same elements, copied with the element policy.
    virtual RawPtr Clone(bool deep) const {
        if (!IsInstanced()) {
            return RawPtr();
        }
        // The count and growth factor go through the sizing constructor, so a fixed-size list,
        // whose factor is 0, yields a fixed-size clone.
        SharedPtr<List> copy = MakeShared<List>(count_, growthFactor_);
        if (!copy) {
            return RawPtr();
        }
        List& target = *copy;
        for (int i = 0; i < target.count_; ++i) {
            ListElement<T>::Clear(target.items_[i]);
        }
        target.count_ = 0;
        if (count_ > target.capacity_ && target.EnsureRoom(count_) != ResultOk) {
            return RawPtr();
        }
        for (int i = 0; i < count_; ++i) {
            Op::Copy(target.items_[i], items_[i], deep);
        }
        target.count_ = count_;
        // Trimming has to precede the copy of readOnly_ below, since TrimToSize refuses a
        // read-only list.
        if (readOnly_) {
            target.TrimToSize();
        }
        // The constructor derived this from the count, such as 100 for 50 elements with factor 1;
        // the original's value makes Clear return both lists to the same capacity.
        target.initialCapacity_ = initialCapacity_;
        target.readOnly_ = readOnly_;
        return RawPtr(copy);
    }

private:
    bool IsAValidIndex(int index) const noexcept { return index >= 0 && index < count_; }

    bool IsSelf(const IEnumerable<T>& source) const noexcept {
        // Virtual inheritance leaves each list a single IEnumerable<T> base, so equal addresses
        // mean the same list.
        return &source == static_cast<const IEnumerable<T>*>(this);
    }

    // Compares integer addresses, and covers the full capacity rather than just the counted
    // elements.
    bool IsInArray(const T& item) const noexcept {
        const auto address = reinterpret_cast<uintptr_t>(&item);
        return items_ != nullptr && address >= reinterpret_cast<uintptr_t>(items_) &&
               address < reinterpret_cast<uintptr_t>(items_ + capacity_);
    }

    // The checks shared by every operation that changes the count.
    int CheckChangeOfCount() const noexcept {
        // This order decides which code is reported when several conditions hold: not instanced,
        // then fixed size, then read-only.
        if (!IsInstanced()) {
            return ResultNotInstanced;
        }
        if (fixedSize_) {
            return ResultFixedSize;
        }
        if (readOnly_) {
            return ResultReadOnly;
        }
        return ResultOk;
    }

    // (int)(factor × c + 0.5) in single precision with one rounding, bounded.
    static int64_t GrowthStep(float factor, int64_t current) noexcept {
        // Adding 0.5 before the cast rounds to the nearest integer: factor 0.5 with 15 gives 8.0,
        // so 8.
        const float step = std::fmaf(factor, static_cast<float>(current), 0.5f);
        // Written as a negated comparison so that NaN and infinity are caught too; casting those,
        // or anything from 2^31 up, to int32_t would be undefined.
        if (!(step < 2147483648.0f)) {
            return std::numeric_limits<int32_t>::max();
        }
        return static_cast<int64_t>(static_cast<int32_t>(step));
    }

    // Grows the capacity until it is greater than need (geometric growth).
    int EnsureRoom(int64_t need) noexcept {
        // An exact fit does not grow the array. With capacity 10 and factor 1, a need of 10
        // returns here, a need of 11 gives 20, and a need of 20 gives 40.
        if (need <= capacity_) {
            return ResultOk;
        }
        if (need >= std::numeric_limits<int32_t>::max()) {
            return ListDetail::ResultNoMemory;
        }
        int64_t capacity = capacity_;
        while (need >= capacity) {
            // A zero capacity or a tiny factor would add nothing: grow by at least one.
            capacity += std::max<int64_t>(1, GrowthStep(growthFactor_, capacity));
        }
        // The loop runs in 64 bits and may overshoot int; the cap still exceeds need, which was
        // tested against the same limit above.
        if (capacity > std::numeric_limits<int32_t>::max()) {
            capacity = std::numeric_limits<int32_t>::max();
        }
        return SetCapacity(static_cast<int>(capacity));
    }

    // Replaces the array by one of max(count, n) default elements.
    int SetCapacity(int n) noexcept {
        // Never below the count, so shrinking cannot lose elements and a negative n is harmless.
        const int capacity = std::max(count_, n);
        // The second half forces an allocation when the array is missing, except for a capacity of
        // 0, where a null array is valid.
        if (capacity == capacity_ && (items_ != nullptr || capacity == 0)) {
            return ResultOk;
        }
        T* items = new (std::nothrow) T[static_cast<std::size_t>(capacity)]();
        // The old array is released only after the copy, so a failure here leaves the list as it
        // was.
        if (items == nullptr) {
            return ListDetail::ResultNoMemory;
        }
        for (int i = 0; i < count_; ++i) {
            items[i] = items_[i];
        }
        delete[] items_;
        items_ = items;
        capacity_ = capacity;
        return ResultOk;
    }

    int InsertCopies(int index, const T& item, int n) noexcept {
        const int result = EnsureRoom(int64_t{count_} + n);
        if (result != ResultOk) {
            return result;
        }
        const int position = std::min(index, count_);
        // Runs from the back so that no element is overwritten before it has moved: two copies at
        // index 1 of a b c move c to 4 and b to 3, then fill 1 and 2.
        for (int i = count_ - 1; i >= position; --i) {
            items_[i + n] = items_[i];
        }
        for (int i = position; i < position + n; ++i) {
            items_[i] = item;
        }
        count_ += n;
        return ResultOk;
    }

    void ReleaseStorage() noexcept {
        // Both owning modes delete the array; resetting the fields afterwards makes a second call
        // find a null pointer and a count of 0.
        if (ownership_ == 2 || ownership_ == ListDetail::OwnsStorage) {
            delete[] items_;
            items_ = nullptr;
            growthFactor_ = 0.0f;
            initialCapacity_ = 0;
            fixedSize_ = false;
            readOnly_ = false;
            capacity_ = 0;
            count_ = 0;
        }
    }

    void CopyFrom(const List& other) noexcept {
        growthFactor_ = other.growthFactor_;
        initialCapacity_ = other.initialCapacity_;
        fixedSize_ = other.fixedSize_;
        readOnly_ = other.readOnly_;
        ownership_ = ListDetail::OwnsStorage;
        // The former storage must already be released. Count, capacity and pointer are zeroed
        // first because SetCapacity reads all three, and the count is raised only once the
        // elements are in place.
        count_ = 0;
        capacity_ = 0;
        items_ = nullptr;
        if (!other.IsInstanced()) {
            instanced_ = 0;
            return;
        }
        if (SetCapacity(other.capacity_) != ResultOk) {
            instanced_ = 0;
            return;
        }
        for (int i = 0; i < other.count_; ++i) {
            items_[i] = other.items_[i];
        }
        count_ = other.count_;
    }

    T* items_ = nullptr;
    float growthFactor_ = 1.0f;
    // The capacity Clear goes back to; growing, Resize and TrimToSize leave it unchanged.
    int32_t initialCapacity_ = ListDetail::DefaultCapacity;
    // Blocks changes of count and capacity but still lets Set and SetRange replace elements;
    // readOnly_ blocks both kinds.
    bool fixedSize_ = false;
    bool readOnly_ = false;
    int32_t capacity_ = 0;
    // Stays within 0..capacity_; slots from here up to the capacity exist as constructed objects
    // but are not part of the list.
    int32_t count_ = 0;
    T scratch_{};
    int32_t ownership_ = ListDetail::OwnsStorage;
};

}  // namespace Collections

// Reply record of the remote-configuration operations that return lists.
template <class T>
struct ResultList {
    int32_t result = 129;
    // Held by value, so copying the record copies the array as well; shared-pointer elements then
    // refer to the same objects in both records.
    Collections::List<T, Collections::_DefaultOperation> items;
};

}  // namespace VivedOzuzoveDezezazudNs
