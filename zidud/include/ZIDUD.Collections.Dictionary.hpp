// Collections::Dictionary: an insertion-ordered map of KeyValuePair records
// kept in an array list and searched linearly by key, with key and value
// policies (_DefaultOperation: the type's own equality, identity for shared
// references; _DeepOperation: the pointed-to contents, the text for Strings).
#pragma once

#include <cstdint>
#include <utility>

#include "ZIDUD.BytesBuffer.hpp"
#include "ZIDUD.Collections.List.hpp"
#include "ZIDUD.SmartPtr.hpp"
#include "ZIDUD.String.hpp"
#include "ZIDUD.hpp"

namespace VivedOzuzoveDezezazudNs {
namespace Collections {

// A plain record of key and value, copied field by field.
template <class K, class V>
struct KeyValuePair {
    K key{};
    V value{};

    KeyValuePair() = default;
    KeyValuePair(const K& k, const V& v) : key(k), value(v) {}

    // Keys and values under their own equality (shared references: same object).
    bool operator==(const KeyValuePair& other) const { return key == other.key && value == other.value; }
};

// A removed slot of the pair list drops the references its pair held.
template <class K, class V>
struct ListElement<KeyValuePair<K, V>> {
    static void Clear(KeyValuePair<K, V>& element) noexcept {
        ListElement<K>::Clear(element.key);
        ListElement<V>::Clear(element.value);
    }
};

template <class K, class V>
class IDictionary : public virtual ICollection<KeyValuePair<K, V>> {
public:
    // A copy of the value of a present key; an absent key is a broken contract.
    virtual V Get(const K& key) const = 0;
    // The stored value of a key (or a cleared scratch value when absent).
    virtual V& ItemAt(const K& key) = 0;
    virtual int Add(const K& key, const V& value) = 0;
    virtual bool ContainsKey(const K& key) const = 0;
    virtual int TryGetValue(const K& key, V& out) const = 0;
    virtual SharedPtr<ICollection<K>> Keys() const = 0;
    virtual int Remove(const K& key) = 0;
    virtual SharedPtr<ICollection<V>> Values() const = 0;
    using ICollection<KeyValuePair<K, V>>::Add;
    using ICollection<KeyValuePair<K, V>>::Remove;
};

namespace DictionaryDetail {
inline constexpr const char* Module = "references/VivedOzuzoveDezezazud/interface/./HPP/ZIDUD.Collections.Dictionary";
inline constexpr int AbsentKeyLine = 286;
inline constexpr int NotInstancedLine = 298;
inline constexpr int32_t OwnsStorage = 3;
}  // namespace DictionaryDetail

template <class K, class V, class OpK = _DefaultOperation, class OpV = _DefaultOperation>
class Dictionary : public Object,
                   public virtual IDictionary<K, V>,
                   public virtual IResizable,
                   public virtual ICloneable {
public:
    using Pair = KeyValuePair<K, V>;
    using PairList = List<Pair, _DefaultOperation>;

    // Enumerates the pairs in insertion order; it holds the storage list, so
    // it stays safe to use after the dictionary is disposed or destroyed.
    class Enumerator : public Object, public virtual IEnumerator<Pair> {
    public:
        Enumerator(const SharedPtr<PairList>& list, SharedPtr<IEnumerator<Pair>> inner) noexcept
            : list_(list), inner_(std::move(inner)) {}
        Pair Current() override { return inner_->Current(); }
        bool MoveNext() override { return inner_->MoveNext(); }
        bool Reset() override { return inner_->Reset(); }

    private:
        SharedPtr<PairList> list_;
        SharedPtr<IEnumerator<Pair>> inner_;
    };

    Dictionary() noexcept {
        list_ = MakeShared<PairList>();
        if (!list_) {
            instanced_ = 0;
            return;
        }
        ownership_ = DictionaryDetail::OwnsStorage;
    }

    Dictionary(const Dictionary&) = delete;
    Dictionary& operator=(const Dictionary&) = delete;

    ~Dictionary() override {
        if (IsInstanced()) {
            Dispose();
        }
    }

    // ---- Object ----

    // Same pairs, whatever their order: every key of this one is found in the
    // other with a value equal under OpV, and the counts match.
    bool Equals(const Object* other) const override {
        if (other == nullptr) {
            return false;
        }
        const Dictionary* theirs = dynamic_cast<const Dictionary*>(other);
        if (theirs == nullptr || !IsInstanced()) {
            return false;
        }
        if (theirs == this) {
            return true;
        }
        const int count = this->Count();
        if (count != theirs->Count()) {
            return false;
        }
        for (int i = 0; i < count; ++i) {
            const Pair& pair = Storage().ItemAt(i);
            V found{};
            if (theirs->TryGetValue(pair.key, found) != ResultOk || !valueOperation_.Equal(pair.value, found)) {
                return false;
            }
        }
        return true;
    }

    // Releases the pairs and the storage list and clears the marker.
    void Dispose() override {
        if (!IsInstanced()) {
            return;
        }
        if (ownership_ == 2 || ownership_ == DictionaryDetail::OwnsStorage) {
            if (list_) {
                list_->Dispose();
            }
            list_.Reset();
        }
        instanced_ = 0;
    }

    // ---- forwarded to the storage list ----

    int Count() const override { return IsInstanced() ? Storage().Count() : -1; }
    bool IsReadOnly() const override { return IsInstanced() && Storage().IsReadOnly(); }
    int Capacity() const override { return IsInstanced() ? Storage().Capacity() : -1; }
    float GrowthFactor() const override { return IsInstanced() ? Storage().GrowthFactor() : -1.0f; }
    bool IsResizable() const override { return IsInstanced() && Storage().IsResizable(); }

    int Resize(const int& capacity) override {
        if (!IsInstanced() || !Storage().IsResizable() || Storage().IsReadOnly()) {
            return ResultNotInstanced;
        }
        return Storage().Resize(capacity);
    }

    int TrimToSize() override {
        const int refused = CheckChange();
        return refused != ResultOk ? refused : Storage().TrimToSize();
    }

    // Refuses every later change of the pairs; one way.
    int SetReadOnly() noexcept { return IsInstanced() ? Storage().SetReadOnly() : int{ResultNotInstanced}; }

    // ---- key access ----

    V Get(const K& key) const override {
        if (!IsInstanced()) {
            RaiseConditionViolation("objInstanced() == true", DictionaryDetail::Module, DictionaryDetail::AbsentKeyLine);
        }
        const int index = IndexOfKey(key);
        if (index == -1) {
            RaiseConditionViolation("index != -1", DictionaryDetail::Module, DictionaryDetail::AbsentKeyLine);
        }
        return Storage().Get(index).value;
    }

    V& ItemAt(const K& key) override {
        if (!IsInstanced()) {
            RaiseConditionViolation("false", DictionaryDetail::Module, DictionaryDetail::NotInstancedLine);
        }
        const int index = IndexOfKey(key);
        if (index == -1) {
            // A fresh default value: never what an earlier access left behind.
            scratchValue_ = V{};
            return scratchValue_;
        }
        if (Storage().IsReadOnly()) {
            scratchValue_ = Storage().ItemAt(index).value;
            return scratchValue_;
        }
        return Storage().ItemAt(index).value;
    }

    int Add(const K& key, const V& value) override {
        const int refused = CheckChange();
        if (refused != ResultOk) {
            return refused;
        }
        if (IndexOfKey(key) != -1) {
            return ResultKeyExists;
        }
        return Storage().Add(Pair(key, value));
    }

    int Add(const Pair& pair) override { return this->Add(pair.key, pair.value); }

    bool ContainsKey(const K& key) const override { return IsInstanced() && IndexOfKey(key) != -1; }

    int TryGetValue(const K& key, V& out) const override {
        if (!IsInstanced()) {
            return ResultNotInstanced;
        }
        const int index = IndexOfKey(key);
        if (index == -1) {
            return ResultNotFound;
        }
        out = Storage().ItemAt(index).value;
        return ResultOk;
    }

    int Remove(const K& key) override {
        const int refused = CheckChange();
        if (refused != ResultOk) {
            return refused;
        }
        const int index = IndexOfKey(key);
        if (index == -1) {
            return ResultNotFound;
        }
        return Storage().RemoveAt(index);
    }

    int Remove(const Pair& pair) override {
        const int refused = CheckChange();
        return refused != ResultOk ? refused : Storage().Remove(pair);
    }

    bool Contains(const Pair& pair) const override { return IsInstanced() && Storage().Contains(pair); }

    // Appends the source's pairs whose keys are new, in the source's order.
    int AddRange(const IEnumerable<Pair>& source) override {
        if (&source == static_cast<const IEnumerable<Pair>*>(this)) {
            return ResultBadArgument;
        }
        const int refused = CheckChange();
        if (refused != ResultOk) {
            return refused;
        }
        SharedPtr<IEnumerator<Pair>> enumerator = source.GetEnumerator();
        if (!enumerator) {
            return ResultNoSourceEnumerator;
        }
        enumerator->Reset();
        while (enumerator->MoveNext()) {
            const Pair pair = enumerator->Current();
            if (IndexOfKey(pair.key) != -1) {
                continue;
            }
            const int result = Storage().Add(pair);
            if (result != ResultOk) {
                return result;
            }
        }
        return ResultOk;
    }

    int Clear() override {
        if (!IsInstanced()) {
            return ResultNotInstanced;
        }
        if (Storage().IsReadOnly()) {
            return ResultReadOnly;
        }
        return Storage().Clear();
    }

    int CopyTo(IList<Pair>& destination, int index) const override {
        if (!IsInstanced()) {
            return ResultNotInstanced;
        }
        return destination.SetRange(index, *this);
    }

    int CopyTo(IList<Pair>& destination) const override { return this->CopyTo(destination, 0); }

    SharedPtr<IEnumerator<Pair>> GetEnumerator() const override {
        if (!IsInstanced()) {
            return SharedPtr<IEnumerator<Pair>>();
        }
        SharedPtr<IEnumerator<Pair>> inner = list_->GetEnumerator();
        if (!inner) {
            return inner;
        }
        return MakeShared<Enumerator>(list_, std::move(inner));
    }

    // Copies of the keys in insertion order; empty pointer when not instanced
    // or when the list cannot be made.
    SharedPtr<ICollection<K>> Keys() const override {
        return Project<K>([](const Pair& pair) -> const K& { return pair.key; });
    }

    SharedPtr<ICollection<V>> Values() const override {
        return Project<V>([](const Pair& pair) -> const V& { return pair.value; });
    }

    RawPtr Clone() const override { return Clone(false); }

    // A new dictionary with its own storage holding the same pairs in the
    // same order; shared keys and values point to the same objects.
    virtual RawPtr Clone(bool /*deep*/) const {
        if (!IsInstanced()) {
            return RawPtr();
        }
        SharedPtr<Dictionary> copy = MakeShared<Dictionary>();
        if (!copy) {
            return RawPtr();
        }
        const int count = this->Count();
        for (int i = 0; i < count; ++i) {
            if (copy->Storage().Add(Storage().ItemAt(i)) != ResultOk) {
                return RawPtr();
            }
        }
        return RawPtr(copy);
    }

private:
    PairList& Storage() const {
        if (!list_) {
            RaiseConditionViolation("objInstanced() == true", DictionaryDetail::Module, DictionaryDetail::NotInstancedLine);
        }
        return *list_;
    }

    // Index of the first pair whose key equals key under OpK, or -1.
    int IndexOfKey(const K& key) const {
        PairList& list = Storage();
        const int count = list.Count();
        for (int i = 0; i < count; ++i) {
            if (keyOperation_.Equal(list.ItemAt(i).key, key)) {
                return i;
            }
        }
        return -1;
    }

    int CheckChange() const {
        if (!IsInstanced()) {
            return ResultNotInstanced;
        }
        if (!Storage().IsResizable()) {
            return ResultFixedSize;
        }
        if (Storage().IsReadOnly()) {
            return ResultReadOnly;
        }
        return ResultOk;
    }

    template <class E, class Field>
    SharedPtr<ICollection<E>> Project(Field field) const {
        if (!IsInstanced()) {
            return SharedPtr<ICollection<E>>();
        }
        const int count = this->Count();
        SharedPtr<List<E>> items = MakeShared<List<E>>(count);
        if (!items) {
            return SharedPtr<ICollection<E>>();
        }
        for (int i = 0; i < count; ++i) {
            items->Set(i, field(Storage().ItemAt(i)));
        }
        return SharedPtr<ICollection<E>>(items);
    }

    SharedPtr<PairList> list_;
    OpK keyOperation_{};
    OpV valueOperation_{};
    V scratchValue_{};
    int32_t ownership_ = DictionaryDetail::OwnsStorage;
};

// The ZIP support's map from entry name to content; keys by identity.
using NameContentMap = Dictionary<SharedPtr<String>, SharedPtr<BytesBuffer>, _DefaultOperation, _DefaultOperation>;
extern template class Dictionary<SharedPtr<String>, SharedPtr<BytesBuffer>, _DefaultOperation, _DefaultOperation>;

}  // namespace Collections
}  // namespace VivedOzuzoveDezezazudNs
