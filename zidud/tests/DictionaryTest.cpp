// Collections::Dictionary: order, key policies, result codes, ranges,
// equality, clones and delegate values.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

#include "ZIDUD.Collections.Dictionary.hpp"
#include "ZIDUD.Delegate.hpp"

namespace dictionary_test {

namespace {

using namespace VivedOzuzoveDezezazudNs;
using namespace VivedOzuzoveDezezazudNs::Collections;

using Text = SharedPtr<String>;
using DeepMap = Dictionary<Text, int, _DeepOperation, _DefaultOperation>;
using IdentityMap = Dictionary<Text, int, _DefaultOperation, _DefaultOperation>;

// Each call makes a new String object, so T("a") twice gives equal texts but two objects. The
// tests rely on this to tell text comparison from object comparison.
Text T(const char* text) {
    return MakeShared<String>(text);
}

// Reads the keys through the enumerator. Each key is dereferenced, so use it only on dictionaries
// without an empty key. A disposed dictionary gives no enumerator; the check in the loop then
// yields an empty list.
template <class D>
std::vector<std::string> KeysInOrder(const D& dictionary) {
    std::vector<std::string> keys;
    auto enumerator = dictionary.GetEnumerator();
    while (enumerator && enumerator->MoveNext()) {
        keys.emplace_back(enumerator->Current().key->GetBuffer());
    }
    return keys;
}

TEST(DictionaryTest, KeepsInsertionOrderAcrossRemoveAndReAdd) {
    DeepMap map;
    EXPECT_EQ(map.Add(T("A"), 1), 0);
    EXPECT_EQ(map.Add(T("B"), 2), 0);
    EXPECT_EQ(map.Add(T("C"), 3), 0);
    // The pair taken out is the middle one, so the later Add shows that a returning key goes to
    // the end (A, C, B) and does not take its former place.
    EXPECT_EQ(map.Remove(T("B")), 0);
    EXPECT_EQ(KeysInOrder(map), (std::vector<std::string>{"A", "C"}));
    EXPECT_EQ(map.Add(T("B"), 4), 0);
    EXPECT_EQ(KeysInOrder(map), (std::vector<std::string>{"A", "C", "B"}));
    EXPECT_EQ(map.Get(T("B")), 4);

    // Keys and Values are read separately but must line up by position: C is second in one, its
    // value 3 second in the other.
    auto keys = map.Keys();
    auto values = map.Values();
    ASSERT_TRUE(keys && values);
    std::vector<std::string> keyTexts;
    std::vector<int> valueList;
    for (auto e = keys->GetEnumerator(); e && e->MoveNext();) {
        keyTexts.emplace_back(e->Current()->GetBuffer());
    }
    for (auto e = values->GetEnumerator(); e && e->MoveNext();) {
        valueList.push_back(e->Current());
    }
    EXPECT_EQ(keyTexts, (std::vector<std::string>{"A", "C", "B"}));
    EXPECT_EQ(valueList, (std::vector<int>{1, 3, 4}));
}

TEST(DictionaryTest, DeepKeysCompareTextsDefaultKeysCompareObjects) {
    const Text first = T("key");
    const Text sameText = T("key");

    IdentityMap identity;
    EXPECT_EQ(identity.Add(first, 1), 0);
    EXPECT_TRUE(identity.ContainsKey(first));
    EXPECT_FALSE(identity.ContainsKey(sameText));
    // The text is already present, but sameText is another object, so the identity map takes it as
    // a new key and Count becomes 2.
    EXPECT_EQ(identity.Add(sameText, 2), 0);
    EXPECT_EQ(identity.Count(), 2);
    EXPECT_EQ(identity.Add(first, 3), ResultKeyExists);
    // Two empty identity keys are the same key.
    EXPECT_EQ(identity.Add(Text(), 4), 0);
    EXPECT_EQ(identity.Add(Text(), 5), ResultKeyExists);

    DeepMap deep;
    EXPECT_EQ(deep.Add(first, 1), 0);
    EXPECT_TRUE(deep.ContainsKey(sameText));
    EXPECT_EQ(deep.Add(sameText, 2), ResultKeyExists);
    EXPECT_EQ(deep.Get(sameText), 1) << "the stored value stays after a refused Add";
    // An empty text key is never found, so it cannot be removed by key.
    EXPECT_EQ(deep.Add(Text(), 7), 0);
    EXPECT_FALSE(deep.ContainsKey(Text()));
    EXPECT_EQ(deep.Remove(Text()), ResultNotFound);
    // The two pairs are "key" and the empty key. The refused Remove left the empty one stored, so
    // it still counts although no lookup by key reaches it.
    EXPECT_EQ(deep.Count(), 2);
}

TEST(DictionaryTest, ResultCodesOfAbsentReadOnlyAndDisposed) {
    DeepMap map;
    map.Add(T("a"), 1);
    // 99 is stored nowhere in the map, so finding it unchanged after the miss proves that a failed
    // TryGetValue leaves the output alone.
    int out = 99;
    EXPECT_EQ(map.TryGetValue(T("zz"), out), ResultNotFound);
    EXPECT_EQ(out, 99);
    EXPECT_EQ(map.TryGetValue(T("a"), out), 0);
    EXPECT_EQ(out, 1);
    EXPECT_EQ(map.Remove(T("zz")), ResultNotFound);
    // This overload matches a whole pair by its key object. T("a") makes a new object here, so the
    // pair is not found, whereas removing by key would compare the text and succeed.
    EXPECT_EQ(map.Remove(KeyValuePair<Text, int>(T("a"), 1)), ResultNotFound) << "pair equality is identity";

    ASSERT_EQ(map.SetReadOnly(), 0);
    EXPECT_TRUE(map.IsReadOnly());
    EXPECT_EQ(map.Add(T("b"), 2), ResultReadOnly);
    EXPECT_EQ(map.Remove(T("a")), ResultReadOnly);
    EXPECT_EQ(map.Clear(), ResultReadOnly);
    EXPECT_EQ(map.TrimToSize(), ResultReadOnly);
    int capacity = 50;
    // Unlike the four calls above, Resize answers a read-only dictionary with ResultNotInstanced,
    // so a caller that checks only for ResultReadOnly misses this refusal.
    EXPECT_EQ(map.Resize(capacity), ResultNotInstanced);
    // A read-only dictionary hands out a copy: writing to it changes nothing stored.
    map.ItemAt(T("a")) = 42;
    EXPECT_EQ(map.Get(T("a")), 1);

    DeepMap disposed;
    disposed.Add(T("a"), 1);
    disposed.Dispose();
    // A disposed dictionary reports -1, which keeps it apart from an empty one, whose Count is 0.
    EXPECT_EQ(disposed.Count(), -1);
    EXPECT_EQ(disposed.Capacity(), -1);
    EXPECT_EQ(disposed.GrowthFactor(), -1.0f);
    EXPECT_FALSE(disposed.IsResizable());
    EXPECT_EQ(disposed.Add(T("b"), 2), ResultNotInstanced);
    EXPECT_EQ(disposed.TryGetValue(T("a"), out), ResultNotInstanced);
    EXPECT_FALSE(disposed.ContainsKey(T("a")));
    // After Dispose the calls that would return an object return an empty pointer instead of a
    // result code, so callers have to test the pointer before using it.
    EXPECT_FALSE(disposed.GetEnumerator());
    EXPECT_FALSE(disposed.Keys());
    EXPECT_FALSE(disposed.Clone().objInstanced());
}

TEST(DictionaryTest, ItemAtOfAbsentKeyNeverHandsBackAnEarlierValue) {
    DeepMap map;
    map.Add(T("present"), 7);
    // A write through ItemAt on a present key changes the stored value.
    map.ItemAt(T("present")) = 8;
    EXPECT_EQ(map.Get(T("present")), 8);
    // A write to the scratch value of an absent key does not come back later.
    map.ItemAt(T("absent")) = 1234;
    // The earlier write of 1234 went to a scratch value, not into the map. The next absent key
    // must read 0, the default int, and "absent" must not have become a key.
    EXPECT_EQ(map.ItemAt(T("other")), 0);
    EXPECT_FALSE(map.ContainsKey(T("absent")));

    map.SetReadOnly();
    // The order of these two reads matters: the first leaves 8 in the scratch value, so the second
    // shows that it is reset to 0 before an absent key is answered.
    EXPECT_EQ(map.ItemAt(T("present")), 8);  // copied into the scratch value
    EXPECT_EQ(map.ItemAt(T("absent")), 0);
}

TEST(DictionaryTest, AddRangeAddsOnlyNewKeysInSourceOrder) {
    DeepMap target;
    target.Add(T("a"), 1);
    target.Add(T("b"), 2);
    DeepMap source;
    source.Add(T("c"), 30);
    // "b" is in both maps with different values, 2 and 20. It sits between two new keys, so the
    // test also shows that a duplicate does not stop the copying of "d".
    source.Add(T("b"), 20);
    source.Add(T("d"), 40);

    // The result is 0 although "b" was skipped, so the code does not tell a caller whether every
    // pair was taken over.
    EXPECT_EQ(target.AddRange(source), 0);
    EXPECT_EQ(KeysInOrder(target), (std::vector<std::string>{"a", "b", "c", "d"}));
    EXPECT_EQ(target.Get(T("b")), 2) << "existing keys keep their value";

    // A dictionary is refused as its own source. The Count of 4 checked below confirms that
    // neither this call nor the empty source added anything.
    EXPECT_EQ(target.AddRange(target), ResultBadArgument);
    DeepMap empty;
    EXPECT_EQ(target.AddRange(empty), 0);
    EXPECT_EQ(target.Count(), 4);
    DeepMap disposed;
    disposed.Dispose();
    // A disposed source has no enumerator and is reported as an error, while an empty source is a
    // success that adds nothing.
    EXPECT_EQ(target.AddRange(disposed), ResultNoSourceEnumerator);

    // A plain list of pairs is a source too.
    List<KeyValuePair<Text, int>> pairs;
    pairs.Add(KeyValuePair<Text, int>(T("e"), 5));
    EXPECT_EQ(target.AddRange(pairs), 0);
    EXPECT_EQ(target.Get(T("e")), 5);
}

TEST(DictionaryTest, EqualsIgnoresOrderAndUsesTheValuePolicy) {
    DeepMap ab;
    ab.Add(T("a"), 1);
    ab.Add(T("b"), 2);
    DeepMap ba;
    ba.Add(T("b"), 2);
    ba.Add(T("a"), 1);
    EXPECT_TRUE(ab.Equals(&ba));
    EXPECT_TRUE(ba.Equals(&ab));
    EXPECT_TRUE(ab.Equals(&ab));

    ba.ItemAt(T("a")) = 3;
    EXPECT_FALSE(ab.Equals(&ba));
    // Puts the value back to 1, so that the next inequality can come only from the extra key "c"
    // and not from the changed value.
    ba.ItemAt(T("a")) = 1;
    ba.Add(T("c"), 3);
    EXPECT_FALSE(ab.Equals(&ba));

    IdentityMap otherType;
    EXPECT_FALSE(ab.Equals(&otherType));
    EXPECT_FALSE(ab.Equals(nullptr));

    // Text values: equal texts under _DeepOperation, only the same objects by default.
    Dictionary<Text, Text, _DeepOperation, _DeepOperation> deepValues1, deepValues2;
    // The fourth template argument decides how values are compared. Each T("v") below is its own
    // object, so the two maps in this line hold equal texts but differ under the default policy.
    Dictionary<Text, Text, _DeepOperation, _DefaultOperation> identityValues1, identityValues2;
    deepValues1.Add(T("k"), T("v"));
    deepValues2.Add(T("k"), T("v"));
    identityValues1.Add(T("k"), T("v"));
    identityValues2.Add(T("k"), T("v"));
    EXPECT_TRUE(deepValues1.Equals(&deepValues2));
    EXPECT_FALSE(identityValues1.Equals(&identityValues2));
}

TEST(DictionaryTest, CloneIsIndependentAndSharesTheObjects) {
    NameContentMap source;
    const Text name = T("entry.txt");
    const SharedPtr<BytesBuffer> content = MakeShared<BytesBuffer>("abc", 3);
    ASSERT_EQ(source.Add(name, content), 0);
    // Each pass adds a new String object with the same text. The Count of 12 checked later (1 +
    // 11) shows that this map takes them as separate keys, so its key policy compares objects.
    for (int i = 0; i < 11; ++i) {
        source.Add(T("more"), SharedPtr<BytesBuffer>());
    }

    // Clone hands back an untyped RawPtr, which has to be turned into a typed SharedPtr before
    // use. The assertion stops the test if that gives no object, since the lines below dereference
    // it.
    RawPtr raw = source.Clone();
    SharedPtr<NameContentMap> clone = raw.ToSharedPtr<NameContentMap>();
    ASSERT_TRUE(clone);
    // Keys here match by object, so this equality also shows that the clone holds the same key
    // objects and not copies of their texts.
    EXPECT_TRUE(clone->Equals(&source));
    EXPECT_GE(clone->Capacity(), source.Count());
    EXPECT_EQ(KeysInOrder(*clone), KeysInOrder(source));
    EXPECT_EQ(clone->Get(name).Get(), content.Get()) << "values are shared objects";

    EXPECT_EQ(clone->Add(T("new"), content), 0);
    // One pair added and one removed leaves the clone at 12 pairs, the same as the source. The
    // final Equals must therefore find the difference in the keys, not in the count.
    EXPECT_EQ(clone->Remove(name), 0);
    EXPECT_EQ(source.Count(), 12);
    EXPECT_TRUE(source.ContainsKey(name));
    EXPECT_FALSE(clone->Equals(&source));
}

TEST(DictionaryTest, RemoveAndClearReleaseThePairs) {
    IdentityMap map;
    Text key = T("k");
    WeakPtr<String> watch(key);
    map.Add(key, 1);
    // Drops the test's own reference, so from here on only the pair in the map keeps the key alive
    // and the weak pointer shows what the map does with it.
    key.Reset();
    EXPECT_TRUE(watch.IsAlive());
    // The identity map needs the original object as key, so it is borrowed through Lock. That
    // temporary reference ends with this statement and cannot keep the key alive for the next
    // check.
    EXPECT_EQ(map.Remove(watch.Lock()), 0);
    EXPECT_FALSE(watch.IsAlive()) << "a removed pair must not keep its key alive";

    Text other = T("o");
    WeakPtr<String> watchOther(other);
    map.Add(other, 2);
    other.Reset();
    EXPECT_EQ(map.Clear(), 0);
    EXPECT_EQ(map.Count(), 0);
    EXPECT_FALSE(watchOther.IsAlive());
}

TEST(DictionaryTest, CopyToWritesPairsInOrder) {
    DeepMap map;
    map.Add(T("x"), 1);
    map.Add(T("y"), 2);
    // The list starts with three entries, and CopyTo overwrites existing entries from the given
    // index. Two pairs from index 1 fill 1 and 2 and leave entry 0 with its empty key.
    List<KeyValuePair<Text, int>> destination(3);
    EXPECT_EQ(map.CopyTo(destination, 1), 0);
    EXPECT_FALSE(destination.Get(0).key);
    EXPECT_STREQ(destination.Get(1).key->GetBuffer(), "x");
    EXPECT_EQ(destination.Get(2).value, 2);
    // Two pairs from index 2 would need entries 2 and 3, but the list has only three. CopyTo
    // refuses this and does not enlarge the list.
    EXPECT_EQ(map.CopyTo(destination, 2), ResultBadArgument);
}

// A handler that counts its calls.
struct Counter : BaseDelegate2<int, bool&> {
    int calls = 0;
    void Invoke(int, bool& seen) override {
        ++calls;
        seen = true;
    }
    int Count() const override { return 1; }
    // Compares addresses, so two counters are never equal even when their call counts agree.
    bool Equals(const BaseDelegate2<int, bool&>& other) const override { return &other == this; }
};

TEST(DictionaryTest, DelegateValuesAreCopiedWithTheirHandlers) {
    using Handlers = Delegate2<int, bool&>;
    Dictionary<Text, Handlers, _DeepOperation, _DefaultOperation> handlers;
    Counter counter;
    Handlers withCounter;
    // The delegate refers to this very counter and does not copy it, as the call count read
    // further down shows. The counter must therefore outlive the calls made through any copy of
    // the delegate.
    withCounter.Subscribe(counter);
    ASSERT_EQ(handlers.Add(T("If"), withCounter), 0);
    ASSERT_EQ(handlers.Add(T("Else"), Handlers()), 0);

    Handlers found;
    ASSERT_EQ(handlers.TryGetValue(T("If"), found), 0);
    bool seen = false;
    found.Invoke(1, seen);
    EXPECT_TRUE(seen);
    // The delegate was copied into the map and out again, yet one Invoke reaches the handler
    // exactly once.
    EXPECT_EQ(counter.calls, 1);

    // Subscribing on the copy leaves the stored delegate as it was.
    Counter other;
    found.Subscribe(other);
    EXPECT_EQ(handlers.Get(T("If")).Count(), 1);
    // Pair equality: same key object and the same set of handlers.
    auto enumerator = handlers.GetEnumerator();
    ASSERT_TRUE(enumerator->MoveNext());
    // Taken from the enumerator because the pair must carry the stored key object; a pair built
    // with a new T("If") would not match.
    KeyValuePair<Text, Handlers> pair = enumerator->Current();
    EXPECT_TRUE(handlers.Contains(pair));
    // Changes only the local pair, which now has two handlers against one in the map, so Contains
    // no longer finds it.
    pair.value.Subscribe(other);
    EXPECT_FALSE(handlers.Contains(pair));
    EXPECT_EQ(handlers.Remove(T("If")), 0);
    EXPECT_EQ(handlers.Count(), 1);
}

TEST(DictionaryTest, EnumeratorOutlivesItsDictionary) {
    // Declared outside the block so that it is still held after the map is destroyed at the
    // closing brace.
    SharedPtr<IEnumerator<KeyValuePair<Text, int>>> enumerator;
    {
        DeepMap map;
        map.Add(T("a"), 1);
        enumerator = map.GetEnumerator();
    }
    ASSERT_TRUE(enumerator);
    // "a" was never visited, yet the enumerator reports the end, because its dictionary is gone.
    EXPECT_FALSE(enumerator->MoveNext());
}

using DictionaryDeathTest = ::testing::Test;

TEST(DictionaryDeathTest, GetOfAbsentKeyStopsTheProgram) {
    // In this style the child process runs the test program again and repeats this test up to the
    // death statement, so the setup lines must give the same state each time.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    DeepMap map;
    map.Add(T("a"), 1);
    // EXPECT_DEATH matches only what the child writes to stderr, so dup2 sends its stdout there
    // too. The expected text contains a module path and a line number and has to follow when the
    // check moves in the header.
    EXPECT_DEATH(
        {
            dup2(STDERR_FILENO, STDOUT_FILENO);
            (void)map.Get(T("b"));
        },
        "Condition <index != -1> violed in "
        "<references/VivedOzuzoveDezezazud/interface/./HPP/ZIDUD.Collections.Dictionary> module and <286> line");
    // ItemAt returns a reference and has no result code to give, so on a disposed dictionary it
    // stops the program, while an absent key in a live one yields the scratch value.
    map.Dispose();
    EXPECT_DEATH(
        {
            dup2(STDERR_FILENO, STDOUT_FILENO);
            (void)map.ItemAt(T("a"));
        },
        "Condition <false> violed in .* and <298> line");
}

}  // namespace

}  // namespace dictionary_test
