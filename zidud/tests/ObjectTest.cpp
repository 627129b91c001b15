// Object model: identity, hash, text form, disposal and the per-object lock.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "ZIDUD.Observable.hpp"
#include "ZIDUD.String.hpp"
#include "ZIDUD.hpp"

namespace {

using namespace VivedOzuzoveDezezazudNs;

TEST(ObjectHash, MatchesTheAddressRule) {
    struct Case {
        uintptr_t address;
        int32_t hash;
    };
    const Case cases[] = {
        {0x7f12345670u, 6744040},                 // groups 0x5670, 0x1234, 0x7f, 0
        {0u, 5859909},                            // the smallest hash
        {UINTPTR_MAX, 10316289},                  // the largest hash
        {0x0001000200030004u, (4 + 3 + 177573) * 33 + 2 + 1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Object::HashOfAddress(c.address), c.hash) << std::hex << c.address;
    }
}

TEST(ObjectHash, OfRealObjectsStaysInRange) {
    std::vector<Object> objects(64);
    for (const Object& object : objects) {
        const int32_t hash = object.GetHashCode();
        EXPECT_EQ(hash, Object::HashOfAddress(reinterpret_cast<uintptr_t>(&object)));
        EXPECT_GE(hash, 5859909);
        EXPECT_LE(hash, 10316289);
    }
}

TEST(ObjectIdentity, EqualsOnlyItself) {
    Object a;
    Object b;
    EXPECT_TRUE(a.Equals(&a));
    EXPECT_FALSE(a.Equals(&b));
    EXPECT_FALSE(a.Equals(nullptr));
}

TEST(ObjectText, IsTheTypeNameUntilDisposed) {
    EventArgs args("Test.Event");
    EXPECT_TRUE(args.IsInstanced());
    EXPECT_EQ(args.ToString(), "N23VivedOzuzoveDezezazudNs9EventArgsE");
    args.Dispose();
    EXPECT_FALSE(args.IsInstanced());
    EXPECT_EQ(args.ToString(), "");
}

class Guarded : public SafeObject {
public:
    void Increment() {
        SafeObjectLock lock(*this);
        ++value_;
    }
    int Value() const { return value_; }

private:
    int value_ = 0;
};

TEST(SafeObject, LockSerialisesItsMethods) {
    Guarded guarded;
    ASSERT_TRUE(guarded.IsInstanced());
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 20000; ++i) {
                guarded.Increment();
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(guarded.Value(), 80000);
}

TEST(SafeObject, CopyHasItsOwnLock) {
    Guarded original;
    original.Lock();
    Guarded copy(original);
    ASSERT_TRUE(copy.IsInstanced());
    copy.Increment();  // would dead-lock on a shared mutex
    original.Unlock();
    EXPECT_EQ(copy.Value(), 1);
}

TEST(SafeObject, DisposedCopyIsBornNotInstanced) {
    Guarded original;
    original.Dispose();
    Guarded copy(original);
    EXPECT_FALSE(copy.IsInstanced());
}

TEST(MinimalString, HoldsAndComparesText) {
    String empty;
    EXPECT_EQ(empty.GetLength(), 0);
    EXPECT_EQ(empty.GetCapacity(), 15);
    String a("abc");
    String b("abd");
    String a2(a);
    EXPECT_EQ(a.ToString(), "abc");
    EXPECT_TRUE(a.IsEqualTo(a2));
    EXPECT_FALSE(a.IsEqualTo(b));
    EXPECT_EQ(a.CompareTo(&b), 0);   // orders first
    EXPECT_EQ(b.CompareTo(&a), 2);   // orders after
    EXPECT_EQ(a.CompareTo(&a2), 1);  // equal
    a2 = b;
    EXPECT_EQ(a2.ToString(), "abd");
    a.Dispose();
    EXPECT_EQ(a.ToString(), "");
    EXPECT_FALSE(a.IsEqualTo(a));
}

}  // namespace
