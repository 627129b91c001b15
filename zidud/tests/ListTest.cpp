// Array list: one table of cases (growth, clamping, range errors, fixed-size,
// read-only, not instanced) run over several element types, and the
// behaviour particular to some element types.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <unistd.h>
#include <vector>

#include "ZIDUD.Collections.List.hpp"
#include "ZIDUD.String.hpp"

namespace list_test {

namespace {

using namespace VivedOzuzoveDezezazudNs;
using Collections::List;

// Runs Collections::List through tables of calls and compares the returned code, the elements and
// the capacity with the expected ones. Values<T> turns a small index into an element of type T, so
// one table of Case rows serves int, std::string, SharedPtr<Item> and RawPtr alike. TableOfCases
// builds a list in the state a row asks for, runs the row's action on it and then checks the list.
// The other tests cover enumeration, cloning, sizing, growth, reference counts and the conditions
// that end the process. In the table -2 stands for a bad argument, -21 for read-only, -22 for
// fixed size and -23 for an absent value.
class Item : public Object {
public:
    explicit Item(int v) : value(v) {}
    int value;
};

// Distinct values per element type; V(i) == V(i) and V(i) != V(j).
template <class T>
struct Values;

// Starts at 100 so that V(0) differs from the default element 0; otherwise V(0) and a kBlank slot
// would look the same.
template <>
struct Values<int> {
    static int V(int i) { return 100 + i; }
};

// The prefix keeps each value different from the empty text, which is the default element.
template <>
struct Values<std::string> {
    static std::string V(int i) { return "value-" + std::to_string(i); }
};

// Items are compared by identity, so V(i) has to return the same object on each call. The pool is
// built on first use and keeps its 64 items for the rest of the run. It holds one reference to
// each of them, so reference counts are tested with separate items.
std::vector<SharedPtr<Item>>& ItemPool() {
    static std::vector<SharedPtr<Item>> pool = [] {
        std::vector<SharedPtr<Item>> made;
        for (int i = 0; i < 64; ++i) {
            made.push_back(MakeShared<Item>(i));
        }
        return made;
    }();
    return pool;
}

template <>
struct Values<SharedPtr<Item>> {
    // An index outside 0 to 63 throws here instead of reading past the pool; a new table row has
    // to stay within that range.
    static SharedPtr<Item> V(int i) { return ItemPool().at(static_cast<std::size_t>(i)); }
};

// A new RawPtr on each call, but onto the same pooled item, so two of them for one index compare
// equal.
template <>
struct Values<RawPtr> {
    static RawPtr V(int i) { return RawPtr(ItemPool().at(static_cast<std::size_t>(i))); }
};

// The state of the list before the action runs. ReadOnly and Disposed lists are filled like Filled
// ones and switched afterwards.
enum class Setup { Filled, FixedSize, ReadOnly, Disposed };

// Not -1, because that is the capacity a disposed list reports.
constexpr int kAny = -99;   // capacity not checked
constexpr int kBlank = -1;  // a default element in the expected contents

// One row of the table: how to prepare the list, what to do with it and what must be true
// afterwards. For Disposed rows the contents and capacity are not consulted, as the runner checks
// for -1 directly.
template <class T>
struct Case {
    const char* name;
    Setup setup;
    int initial;  // elements V(0) .. V(initial - 1); for FixedSize: default elements
    // Returns an int so that one field serves for status codes and for Resize, which returns the
    // resulting capacity, or -1 when refused.
    std::function<int(List<T>&)> action;
    int result;
    std::vector<int> contents;  // indices into V, kBlank for a default element
    int capacity;
};

// Builds the rows anew for each element type. Two patterns run through the table: a bad index is
// reported before the state of the list, so Insert(-1, ...) gives -2 on a fixed-size and on a
// disposed list; and a refused call leaves elements and capacity as they were.
template <class T>
std::vector<Case<T>> Cases() {
    auto V = [](int i) { return Values<T>::V(i); };
    // Returns a shared pointer because the actions capture the helper lists by value and run after
    // this function has returned.
    auto listOf = [V](std::vector<int> indices) {
        auto list = std::make_shared<List<T>>();
        for (int i : indices) {
            list->Add(V(i));
        }
        return list;
    };
    const auto other = listOf({7, 8});
    const auto empty = listOf({});
    // Longer than the three-element target of its row, so CopyTo has no room and must refuse
    // without copying a part.
    const auto four = listOf({4, 5, 6, 7});
    using L = List<T>;
    // Capacities follow from the start value 10 and growth factor 1.0: the eleventh element gives
    // 10 + 10 = 20, the twenty-first 20 + 20 = 40. Adding a range of 2 to 9 elements needs 11
    // places and also ends at 20.
    return {
        // growth
        {"eleventh add doubles", Setup::Filled, 10, [V](L& l) { return l.Add(V(10)); }, 0,
         {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 20},
        {"twenty-first add doubles again", Setup::Filled, 20, [V](L& l) { return l.Add(V(20)); }, 0,
         {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20}, 40},
        {"insert of many grows past the need", Setup::Filled, 0, [V](L& l) { return l.Insert(0, V(9), 20); }, 0,
         std::vector<int>(20, 9), 40},
        // clamping and placement
        {"insert beyond the end appends", Setup::Filled, 3, [V](L& l) { return l.Insert(100, V(9)); }, 0, {0, 1, 2, 9}, 10},
        {"insert copies in the middle", Setup::Filled, 3, [V](L& l) { return l.Insert(1, V(9), 3); }, 0,
         {0, 9, 9, 9, 1, 2}, 10},
        {"remove range clamps to the end", Setup::Filled, 5, [](L& l) { return l.RemoveRange(1, 100); }, 0, {0}, 10},
        {"remove at shifts down", Setup::Filled, 3, [](L& l) { return l.RemoveAt(0); }, 0, {1, 2}, 10},
        {"remove takes only the first equal", Setup::Filled, 3,
         [V](L& l) {
             // Makes the list 0, 1, 2, 1; removing 1 takes the one at index 1 and leaves 0, 2, 1.
             l.Add(V(1));
             return l.Remove(V(1));
         },
         0, {0, 2, 1}, 10},
        {"set replaces", Setup::Filled, 3, [V](L& l) { return l.Set(1, V(9)); }, 0, {0, 9, 2}, 10},
        {"set range overwrites", Setup::Filled, 3, [other](L& l) { return l.SetRange(1, *other); }, 0, {0, 7, 8}, 10},
        {"insert range inserts in order", Setup::Filled, 3, [other](L& l) { return l.InsertRange(1, *other); }, 0,
         {0, 7, 8, 1, 2}, 10},
        {"insert range clamps its index", Setup::Filled, 3, [other](L& l) { return l.InsertRange(50, *other); }, 0,
         {0, 1, 2, 7, 8}, 10},
        {"add range appends", Setup::Filled, 9, [other](L& l) { return l.AddRange(*other); }, 0,
         {0, 1, 2, 3, 4, 5, 6, 7, 8, 7, 8}, 20},
        {"empty source inserts nothing", Setup::Filled, 2, [empty](L& l) { return l.InsertRange(0, *empty); }, 0, {0, 1}, 10},
        {"copy to a longer list overwrites its start", Setup::Filled, 3, [other](L& l) { return other->CopyTo(l); }, 0,
         {7, 8, 2}, 10},
        {"copy to at an index", Setup::Filled, 3, [other](L& l) { return other->CopyTo(l, 1); }, 0, {0, 7, 8}, 10},
        {"clear returns to the initial capacity", Setup::Filled, 25, [](L& l) { return l.Clear(); }, 0, {}, 10},
        {"trim to size", Setup::Filled, 3, [](L& l) { return l.TrimToSize(); }, 0, {0, 1, 2}, 3},
        {"resize below the count stops at the count", Setup::Filled, 8, [](L& l) { return l.Resize(5); }, 8,
         {0, 1, 2, 3, 4, 5, 6, 7}, 8},
        {"resize up", Setup::Filled, 8, [](L& l) { return l.Resize(50); }, 50, {0, 1, 2, 3, 4, 5, 6, 7}, 50},
        {"add after trim to zero grows", Setup::Filled, 0,
         [V](L& l) {
             // Leaves an empty list without spare room, where growing in proportion to the
             // capacity would add nothing. The row asks only that the add succeeds and leaves the
             // new capacity open.
             l.TrimToSize();
             return l.Add(V(1));
         },
         0, {1}, kAny},
        // range and argument errors
        {"insert at a negative index", Setup::Filled, 3, [V](L& l) { return l.Insert(-1, V(9)); }, -2, {0, 1, 2}, 10},
        {"insert of zero copies", Setup::Filled, 3, [V](L& l) { return l.Insert(0, V(9), 0); }, -2, {0, 1, 2}, 10},
        {"remove range at the count", Setup::Filled, 5, [](L& l) { return l.RemoveRange(5, 1); }, -2, {0, 1, 2, 3, 4}, 10},
        {"remove range of nothing", Setup::Filled, 5, [](L& l) { return l.RemoveRange(0, 0); }, -2, {0, 1, 2, 3, 4}, 10},
        {"remove range at a negative index", Setup::Filled, 2, [](L& l) { return l.RemoveRange(-1, 1); }, -2, {0, 1}, 10},
        {"remove of an absent value", Setup::Filled, 3, [V](L& l) { return l.Remove(V(40)); }, -23, {0, 1, 2}, 10},
        {"set at the count", Setup::Filled, 2, [V](L& l) { return l.Set(2, V(9)); }, -2, {0, 1}, 10},
        {"set of too many", Setup::Filled, 2, [V](L& l) { return l.Set(0, V(9), 3); }, -2, {0, 1}, 10},
        {"set at a negative index", Setup::Filled, 2, [V](L& l) { return l.Set(-1, V(9)); }, -2, {0, 1}, 10},
        {"set range past the end", Setup::Filled, 3, [other](L& l) { return l.SetRange(2, *other); }, -2, {0, 1, 2}, 10},
        {"set range from itself", Setup::Filled, 3, [](L& l) { return l.SetRange(0, l); }, -2, {0, 1, 2}, 10},
        {"insert range from itself", Setup::Filled, 3, [](L& l) { return l.InsertRange(0, l); }, -2, {0, 1, 2}, 10},
        {"copy to itself", Setup::Filled, 3, [](L& l) { return l.CopyTo(l); }, -2, {0, 1, 2}, 10},
        {"copy to a shorter list", Setup::Filled, 3, [four](L& l) { return four->CopyTo(l); }, -2, {0, 1, 2}, 10},
        {"get out of range", Setup::Filled, 3,
         [](L& l) {
             // With three elements the valid indices are 0 to 2. This form of Get reports the bad
             // index as a code, while the one that returns the element ends the process.
             T out{};
             return l.Get(3, out);
         },
         -2, {0, 1, 2}, 10},
        // fixed size: the count and capacity stay, elements may change
        {"fixed: set works", Setup::FixedSize, 4, [V](L& l) { return l.Set(1, V(9)); }, 0,
         {kBlank, 9, kBlank, kBlank}, 4},
        {"fixed: add", Setup::FixedSize, 4, [V](L& l) { return l.Add(V(9)); }, -22, {kBlank, kBlank, kBlank, kBlank}, 4},
        {"fixed: insert", Setup::FixedSize, 4, [V](L& l) { return l.Insert(0, V(9)); }, -22,
         {kBlank, kBlank, kBlank, kBlank}, 4},
        {"fixed: bad index first", Setup::FixedSize, 4, [V](L& l) { return l.Insert(-1, V(9)); }, -2,
         {kBlank, kBlank, kBlank, kBlank}, 4},
        {"fixed: remove at", Setup::FixedSize, 4, [](L& l) { return l.RemoveAt(0); }, -22,
         {kBlank, kBlank, kBlank, kBlank}, 4},
        {"fixed: remove", Setup::FixedSize, 4, [V](L& l) { return l.Remove(V(0)); }, -22,
         {kBlank, kBlank, kBlank, kBlank}, 4},
        {"fixed: clear", Setup::FixedSize, 4, [](L& l) { return l.Clear(); }, -22, {kBlank, kBlank, kBlank, kBlank}, 4},
        {"fixed: trim", Setup::FixedSize, 4, [](L& l) { return l.TrimToSize(); }, -22, {kBlank, kBlank, kBlank, kBlank}, 4},
        {"fixed: resize", Setup::FixedSize, 4, [](L& l) { return l.Resize(40); }, -1, {kBlank, kBlank, kBlank, kBlank}, 4},
        {"fixed: add range", Setup::FixedSize, 4, [other](L& l) { return l.AddRange(*other); }, -22,
         {kBlank, kBlank, kBlank, kBlank}, 4},
        {"fixed: set range", Setup::FixedSize, 4, [other](L& l) { return l.SetRange(2, *other); }, 0,
         {kBlank, kBlank, 7, 8}, 4},
        // read-only: nothing changes
        {"read-only: add", Setup::ReadOnly, 3, [V](L& l) { return l.Add(V(9)); }, -21, {0, 1, 2}, 10},
        {"read-only: set", Setup::ReadOnly, 3, [V](L& l) { return l.Set(0, V(9)); }, -21, {0, 1, 2}, 10},
        {"read-only: remove at", Setup::ReadOnly, 3, [](L& l) { return l.RemoveAt(0); }, -21, {0, 1, 2}, 10},
        {"read-only: remove", Setup::ReadOnly, 3, [V](L& l) { return l.Remove(V(0)); }, -21, {0, 1, 2}, 10},
        {"read-only: clear", Setup::ReadOnly, 3, [](L& l) { return l.Clear(); }, -21, {0, 1, 2}, 10},
        {"read-only: set range", Setup::ReadOnly, 3, [other](L& l) { return l.SetRange(0, *other); }, -21, {0, 1, 2}, 10},
        {"read-only: trim", Setup::ReadOnly, 3, [](L& l) { return l.TrimToSize(); }, -21, {0, 1, 2}, 10},
        {"read-only: resize", Setup::ReadOnly, 3, [](L& l) { return l.Resize(40); }, -1, {0, 1, 2}, 10},
        {"read-only: item at hands out a copy", Setup::ReadOnly, 3,
         [V](L& l) {
             // The assignment has no status of its own, so 0 is returned to fit the table; the
             // unchanged contents are the real check.
             l.ItemAt(1) = V(9);
             return 0;
         },
         0, {0, 1, 2}, 10},
        // not instanced
        {"disposed: add", Setup::Disposed, 3, [V](L& l) { return l.Add(V(9)); }, -1, {}, -1},
        {"disposed: bad index is checked first", Setup::Disposed, 3, [V](L& l) { return l.Insert(-1, V(9)); }, -2, {}, -1},
        {"disposed: set", Setup::Disposed, 3, [V](L& l) { return l.Set(0, V(9)); }, -1, {}, -1},
        {"disposed: remove", Setup::Disposed, 3, [V](L& l) { return l.Remove(V(9)); }, -1, {}, -1},
        {"disposed: index of", Setup::Disposed, 3, [V](L& l) { return l.IndexOf(V(0)); }, -1, {}, -1},
        {"disposed: clear", Setup::Disposed, 3, [](L& l) { return l.Clear(); }, -1, {}, -1},
        {"disposed: copy to", Setup::Disposed, 3, [other](L& l) { return l.CopyTo(*other); }, -1, {}, -1},
        {"disposed: get out", Setup::Disposed, 3,
         [](L& l) {
             // Index 0 was valid before Dispose, so the -1 comes from the disposed state and not
             // from the index.
             T out{};
             return l.Get(0, out);
         },
         -1, {}, -1},
    };
}

// Gives the typed tests access to Values<T>. They call it as this->V because the fixture is a
// template and its members are not found by plain name.
template <class T>
class ListTypedTest : public ::testing::Test {
protected:
    static T V(int i) { return Values<T>::V(i); }
};

using ElementTypes = ::testing::Types<int, std::string, SharedPtr<Item>, RawPtr>;
// Has to come before the first TYPED_TEST of the suite; each of those tests then runs once per
// listed type.
TYPED_TEST_SUITE(ListTypedTest, ElementTypes);

// Prepares, acts and checks in that order for each row, with a new list every time so that rows do
// not influence each other.
TYPED_TEST(ListTypedTest, TableOfCases) {
    using T = TypeParam;
    for (const Case<T>& c : Cases<T>()) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<List<T>> list;
        if (c.setup == Setup::FixedSize) {
            // A factor of 0 together with a size above 0 is what makes a list fixed-size; it
            // starts with that many default elements.
            list = std::make_unique<List<T>>(c.initial, 0.0f);
            ASSERT_FALSE(list->IsResizable());
        } else {
            list = std::make_unique<List<T>>();
            for (int i = 0; i < c.initial; ++i) {
                ASSERT_EQ(list->Add(this->V(i)), 0);
            }
        }
        // Comes after the filling, since a read-only list would answer Add with -21.
        if (c.setup == Setup::ReadOnly) {
            ASSERT_EQ(list->SetReadOnly(), 0);
            ASSERT_TRUE(list->IsReadOnly());
        }
        if (c.setup == Setup::Disposed) {
            list->Dispose();
        }
        EXPECT_EQ(c.action(*list), c.result);
        // A disposed list has no elements to compare. Count and Capacity answer -1, and the checks
        // below would not apply.
        if (c.setup == Setup::Disposed) {
            EXPECT_EQ(list->Count(), -1);
            EXPECT_EQ(list->Capacity(), -1);
            continue;
        }
        // Must stop the test on a mismatch: the loop below calls the Get that ends the whole
        // process when the index is out of range.
        ASSERT_EQ(list->Count(), static_cast<int>(c.contents.size()));
        for (std::size_t i = 0; i < c.contents.size(); ++i) {
            // T{} is 0, an empty text or an empty pointer, depending on the type.
            const T expected = c.contents[i] == kBlank ? T{} : this->V(c.contents[i]);
            EXPECT_TRUE(list->Get(static_cast<int>(i)) == expected) << "element " << i;
        }
        if (c.capacity != kAny) {
            EXPECT_EQ(list->Capacity(), c.capacity);
        }
    }
}

// Follows one enumerator from the first element past the end and on to an element added later.
TYPED_TEST(ListTypedTest, EnumeratesEveryElementOnce) {
    using T = TypeParam;
    List<T> list;
    // An empty list yields an empty enumerator, and EnumerateNext accepts that and returns false,
    // so callers can loop without a separate check.
    auto begin = Collections::BeginEnumeration<T>(list);
    EXPECT_FALSE(begin);
    T out{};
    EXPECT_FALSE(Collections::EnumerateNext(begin, out));
    for (int i = 0; i < 5; ++i) {
        list.Add(this->V(i));
    }
    auto enumerator = Collections::BeginEnumeration<T>(list);
    ASSERT_TRUE(enumerator);
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(Collections::EnumerateNext(enumerator, out));
        EXPECT_TRUE(out == this->V(i));
    }
    // Asked twice because a failed step must not move the position. If it did, the element added
    // below at index 5 would be skipped.
    EXPECT_FALSE(Collections::EnumerateNext(enumerator, out));
    EXPECT_FALSE(Collections::EnumerateNext(enumerator, out));
    // The count is asked anew: an element added now is still walked.
    list.Add(this->V(5));
    ASSERT_TRUE(Collections::EnumerateNext(enumerator, out));
    EXPECT_TRUE(out == this->V(5));
}

// A clone is equal to its source but independent of it, and equality asks for the same list type
// and equal elements.
TYPED_TEST(ListTypedTest, CloneAndEqualsCompareElements) {
    using T = TypeParam;
    List<T> list;
    for (int i = 0; i < 12; ++i) {
        list.Add(this->V(i));
    }
    RawPtr raw = list.Clone(false);
    ASSERT_TRUE(raw);
    // A plain pointer into the object held by raw, so it is usable only as long as raw keeps that
    // object.
    List<T>* copy = raw.CastTo<List<T>>();
    ASSERT_NE(copy, nullptr);
    EXPECT_NE(copy, &list);
    EXPECT_TRUE(list.Equals(copy));
    EXPECT_TRUE(copy->Equals(&list));
    EXPECT_TRUE(list.Equals(&list));
    EXPECT_EQ(copy->Count(), 12);
    // Changes the clone alone; the source still has V(3) at that place, so the two do not share
    // storage.
    copy->Set(3, this->V(40));
    EXPECT_FALSE(list.Equals(copy));
    EXPECT_TRUE(list.Get(3) == this->V(3));

    // long is not among ElementTypes, so this is a different list type in each run of the test.
    List<long> otherType;
    EXPECT_FALSE(list.Equals(&otherType));
    EXPECT_FALSE(list.Equals(nullptr));

    list.SetReadOnly();
    RawPtr readOnlyClone = list.Clone();
    List<T>* frozen = readOnlyClone.CastTo<List<T>>();
    ASSERT_NE(frozen, nullptr);
    EXPECT_TRUE(frozen->IsReadOnly());
    // Twelve adds took the source to a capacity of 20; the clone gets room for exactly its 12
    // elements.
    EXPECT_EQ(frozen->Capacity(), 12);

    list.Dispose();
    EXPECT_FALSE(list.Clone(true));
    EXPECT_FALSE(list.GetEnumerator());
    // A list equals itself even when disposed, while the comparison with another list now fails.
    EXPECT_TRUE(list.Equals(&list));
    EXPECT_FALSE(list.Equals(copy));
}

// Checks the state right after construction, first without arguments and then for pairs of size
// and factor.
TEST(ListConstruction, DefaultsAndSizedForms) {
    List<std::string> plain;
    EXPECT_EQ(plain.Count(), 0);
    EXPECT_EQ(plain.Capacity(), 10);
    EXPECT_EQ(plain.GrowthFactor(), 1.0f);
    EXPECT_TRUE(plain.IsResizable());
    EXPECT_FALSE(plain.IsReadOnly());

    // The first two fields are the constructor arguments, the others what the list must report.
    struct Sized {
        int size;
        float factor;
        int count;
        int capacity;
        float growth;
        bool resizable;
    };
    // A resizable list gets size plus the rounded product of size and factor, but at least 10. So
    // 3 + 3 = 6 becomes 10, 8 + 8 gives 16 and 10 + 5 gives 15. Only a factor of 0 with a size
    // above 0 makes the capacity equal the size.
    const Sized cases[] = {
        {3, 1.0f, 3, 10, 1.0f, true},   // at least 10
        {8, 1.0f, 8, 16, 1.0f, true},   // size + size
        {4, 0.0f, 4, 4, 0.0f, false},   // fixed size
        {0, 0.0f, 0, 10, 1.0f, true},   // factor 0 with nothing: resizable
        {5, -2.0f, 5, 10, 1.0f, true},  // negative factor: 1.0
        {10, 0.5f, 10, 15, 0.5f, true},
    };
    for (const Sized& c : cases) {
        SCOPED_TRACE(testing::Message() << c.size << " / " << c.factor);
        List<std::string> list(c.size, c.factor);
        EXPECT_EQ(list.Count(), c.count);
        EXPECT_EQ(list.Capacity(), c.capacity);
        EXPECT_EQ(list.GrowthFactor(), c.growth);
        EXPECT_EQ(list.IsResizable(), c.resizable);
        for (int i = 0; i < c.count; ++i) {
            // The places up to the requested size count as elements from the start and hold empty
            // texts.
            EXPECT_EQ(list.Get(i), "");
        }
    }
}

// Records each new capacity while adding single elements and compares the whole sequence.
TEST(ListGrowth, FollowsTheGrowthFactor) {
    struct Growth {
        float factor;
        std::vector<int> capacities;  // every capacity the list passes through
    };
    const Growth cases[] = {
        {1.0f, {10, 20, 40, 80}},
        {0.5f, {10, 15, 23, 35}},   // 15 + (int)(7.5 + 0.5) = 23
        {1.5f, {10, 25, 63}},       // 25 + (int)(37.5 + 0.5) = 63
        {0.01f, {10, 12, 14, 16}},  // a step that rounds to nothing still grows by one, past the need
    };
    for (const Growth& g : cases) {
        SCOPED_TRACE(g.factor);
        // Size 0 with a factor other than 0 gives an empty, resizable list that starts at capacity
        // 10.
        List<int> list(0, g.factor);
        std::vector<int> seen{list.Capacity()};
        // Adds until as many capacities were seen as expected. With factor 1.0 that takes 41 adds,
        // as 80 is reached when the 41st element no longer fits into 40.
        while (static_cast<int>(seen.size()) < static_cast<int>(g.capacities.size())) {
            ASSERT_EQ(list.Add(1), 0);
            if (list.Capacity() != seen.back()) {
                seen.push_back(list.Capacity());
            }
        }
        EXPECT_EQ(seen, g.capacities);
    }
}

// For a text list, ItemAt with a bad index hands out a spare element instead of ending the process
// as Get does.
TEST(ListElements, TextScratchIsBlankAndDetached) {
    List<std::string> list;
    list.Add("a");
    list.Add("b");
    list.Add("c");
    std::string& scratch = list.ItemAt(7);
    EXPECT_EQ(scratch, "");
    // Goes into the spare element only: the count stays 3 and IndexOf does not find the text.
    scratch = "written";
    EXPECT_EQ(list.Count(), 3);
    EXPECT_EQ(list.IndexOf("written"), -1);
    EXPECT_EQ(list.ItemAt(7), "");  // cleared again on the next bad index
    list.ItemAt(1) = "B";           // a valid index reaches the element itself
    EXPECT_EQ(list.Get(1), "B");
}

// Follows the strong counts of two items through adding, removing, cloning, clearing and
// destroying lists, so that a slot which keeps a stale reference shows up.
TEST(ListElements, RemovalReleasesSharedReferences) {
    SharedPtr<Item> a = MakeShared<Item>(1);
    SharedPtr<Item> b = MakeShared<Item>(2);
    // Takes the pointer by reference so that measuring does not add a holder. A pointer held by
    // nobody else reads 2 here, and each list slot adds one.
    auto strong = [](const SharedPtr<Item>& p) { return p.GetCounter()->strongCount.load(); };
    {
        List<SharedPtr<Item>> list;
        list.Add(a);
        list.Add(b);
        list.Add(a);
        // 2 for the item alone plus two slots gives 4; b has one slot and reads 3.
        EXPECT_EQ(strong(a), 4);
        EXPECT_EQ(strong(b), 3);
        EXPECT_EQ(list.RemoveAt(0), 0);
        EXPECT_EQ(strong(a), 3);  // the removed slot and the vacated last slot hold nothing
        // The list was b, a and is now just a.
        EXPECT_EQ(list.Remove(b), 0);
        EXPECT_EQ(strong(b), 2);
        // The clone holds a reference of its own to the one remaining item, so a rises from 3 to 4
        // and falls back once the clone is released.
        RawPtr clone = list.Clone(false);
        EXPECT_EQ(strong(a), 4);
        clone.Reset();
        EXPECT_EQ(strong(a), 3);
        list.Clear();
        EXPECT_EQ(strong(a), 2);
        // Left in the list on purpose: the end of the block has to release both references.
        list.Add(b);
        list.Add(b);
    }
    EXPECT_EQ(strong(b), 2);  // destroying the list drops what it held

    // RawPtr elements count on the same counter: 2 plus two slots gives 4 once the temporaries are
    // gone.
    List<RawPtr> raws;
    raws.Add(RawPtr(a));
    raws.Add(RawPtr(a));
    EXPECT_EQ(strong(a), 4);
    {
        auto enumerator = Collections::BeginEnumeration<RawPtr>(raws);
        RawPtr current;
        ASSERT_TRUE(Collections::EnumerateNext(enumerator, current));
        EXPECT_EQ(strong(a), 5);  // Current hands out a copy
    }
    // The enumerator and the copy in current ended with the block above, so removing both elements
    // brings the count back to 2.
    raws.RemoveRange(0, 2);
    EXPECT_EQ(strong(a), 2);
}

// The inserted value is an element of the same list, so it has to be secured before the storage
// moves.
TEST(ListElements, InsertOfItsOwnElementSurvivesGrowth) {
    List<std::string> list;
    for (int i = 0; i < 10; ++i) {
        list.Add("element-" + std::to_string(i));
    }
    // Guarantees that the list is full. With spare room the insert would only shift elements and
    // the reallocation would go untested.
    ASSERT_EQ(list.Capacity(), 10);
    EXPECT_EQ(list.Insert(0, list.ItemAt(9), 2), 0);  // reallocates and shifts under the item
    EXPECT_EQ(list.Get(0), "element-9");
    EXPECT_EQ(list.Get(1), "element-9");
    // The original moved from index 9 to 11 because two copies were put in front of it.
    EXPECT_EQ(list.Get(11), "element-9");
}

// A new reply already carries a result code and a usable list, and copying it copies the elements
// along.
TEST(ResultList, StartsWithCode129AndAnEmptyList) {
    ResultList<int> reply;
    EXPECT_EQ(reply.result, 129);
    EXPECT_EQ(reply.items.Count(), 0);
    reply.items.Add(5);
    ResultList<int> copy = reply;
    EXPECT_EQ(copy.items.Get(0), 5);
    EXPECT_TRUE(copy.items.Equals(&reply.items));
}

using ListDeathTest = ::testing::Test;

// The contract check logs on standard output; the death test reads standard error.
#define EXPECT_CONTRACT_DEATH(statement, text)   \
    EXPECT_DEATH(                                \
        {                                        \
            dup2(STDERR_FILENO, STDOUT_FILENO);  \
            statement;                           \
        },                                       \
        text)

// Calls that break a precondition do not return a code but print the failed condition and end the
// process.
TEST(ListDeathTest, ProgrammingErrorsEndTheProcess) {
    // In this style the test program is started again for each death check instead of continuing
    // in a plain fork, so the lines before the check are run again in the child.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    List<int> list;
    list.Add(1);
    // The text is a regular expression, hence the escaped parentheses. It includes the printed
    // module and number, so a change to either in the message fails this test.
    EXPECT_CONTRACT_DEATH((void)list.Get(1),
                          "Condition <isAValidIndex\\(index\\)> violed in "
                          "<references/VivedOzuzoveDezezazud/interface/./HPP/ZIDUD.Collections.List> module "
                          "and <439> line");
    // A fresh enumerator stands before the first element; Current is valid only after a successful
    // EnumerateNext.
    auto enumerator = list.GetEnumerator();
    EXPECT_CONTRACT_DEATH((void)enumerator->Current(), "isAValidIndex\\(index\\)");
    List<int> disposed;
    disposed.Dispose();
    // A disposed list has nothing to hand out, so even index 0 ends the process here.
    EXPECT_CONTRACT_DEATH((void)disposed.ItemAt(0), "Condition <false> violed in .* and <451> line");
}

}  // namespace

namespace {

// The second template argument decides how elements are compared: _DeepOperation looks at the
// texts, the default at whether both pointers refer to the same object. IndexOf and Remove both
// follow it.
TEST(ListElements, DeepStringElementsCompareTexts) {
    using Deep = Collections::List<SharedPtr<VivedOzuzoveDezezazudNs::String>, Collections::_DeepOperation>;
    using Shallow = Collections::List<SharedPtr<VivedOzuzoveDezezazudNs::String>>;
    SharedPtr<VivedOzuzoveDezezazudNs::String> alpha = MakeShared<VivedOzuzoveDezezazudNs::String>("alpha");
    SharedPtr<VivedOzuzoveDezezazudNs::String> alphaAgain = MakeShared<VivedOzuzoveDezezazudNs::String>("alpha");
    SharedPtr<VivedOzuzoveDezezazudNs::String> beta = MakeShared<VivedOzuzoveDezezazudNs::String>("beta");
    Deep deep;
    // An empty element in front, so that the search for a text has to step over it without using
    // it; "alpha" is then found at index 2.
    deep.Add(SharedPtr<VivedOzuzoveDezezazudNs::String>());
    deep.Add(beta);
    deep.Add(alpha);
    EXPECT_EQ(deep.IndexOf(alphaAgain), 2);       // another object with the same text
    EXPECT_EQ(deep.IndexOf(SharedPtr<VivedOzuzoveDezezazudNs::String>()), -1);  // an empty element equals nothing
    // Remove compares in the same way, so a different object with the text "alpha" takes out the
    // stored one.
    EXPECT_EQ(deep.Remove(alphaAgain), 0);
    EXPECT_EQ(deep.Count(), 2);
    Shallow shallow;
    shallow.Add(alpha);
    // Under the default comparison two empty pointers are equal, so this element can be found at
    // index 1, unlike in the deep list.
    shallow.Add(SharedPtr<VivedOzuzoveDezezazudNs::String>());
    EXPECT_EQ(shallow.IndexOf(alphaAgain), -1);   // identity only
    EXPECT_EQ(shallow.IndexOf(SharedPtr<VivedOzuzoveDezezazudNs::String>()), 1);
}

}  // namespace

}  // namespace list_test

#undef EXPECT_CONTRACT_DEATH
