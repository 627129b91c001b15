// Type registry: the standard types in their order, recognition of every kind of object,
// registration rules, removal, and release and clone through the registry.
#include <cstdint>
#include <string>
#include <vector>

#include "MvTestSupport.h"

namespace mv_type_registry_test {

namespace {

// Follows the next links from the newest entry, so the names come out in reverse order of
// registration. They are copied into strings, so a list stays usable after an entry is
// unregistered.
std::vector<std::string> RegisteredNames()
{
    std::vector<std::string> names;
    for (MvTypeInfo* t = MvFirstType(); t; t = t->next) {
        names.push_back(t->type_name);
    }
    return names;
}

// An object that no registered type claims, or a null pointer, gives "(none)", so the tests can
// compare plain text without checking for null.
std::string TypeName(const void* obj)
{
    MvTypeInfo* t = MvTypeOf(obj);
    return t ? t->type_name : "(none)";
}

// Lets a test type sit at the head of the registry without claiming objects that belong to the
// standard types.
int32_t NeverInstance(const void*) { return 0; }
int32_t AlwaysInstance(const void*) { return 1; }
void NoRelease(void**) {}
void* NoRead(MvFileStorage*, MvFileNode*) { return nullptr; }
void NoWrite(MvFileStorage*, const char*, const void*, MvAttrList) {}

// Value-initialisation leaves every field not set here zero or null. That includes clone, so a
// test that wants one has to assign it. The name is stored as a pointer, not copied.
MvTypeInfo TestType(const char* name)
{
    MvTypeInfo info{};
    info.header_size = sizeof(MvTypeInfo);
    info.type_name = name;
    info.is_instance = NeverInstance;
    info.release = NoRelease;
    info.read = NoRead;
    info.write = NoWrite;
    return info;
}

} // namespace

class MvTypeRegistryTest : public MvTest {};

TEST_F(MvTypeRegistryTest, StandardTypesAreRegisteredBeforeMainNewestFirst)
{
    EXPECT_EQ(RegisteredNames(),
              (std::vector<std::string>{"mv-nd-matrix", "mv-matrix", "mv-image", "mv-sparse-matrix",
                                        "mv-graph", "mv-sequence-tree", "mv-sequence"}));
    for (MvTypeInfo* t = MvFirstType(); t; t = t->next) {
        EXPECT_EQ(t->flags, 0);
        // 72 fits a 64-bit layout: eight pointers of 8 bytes make 64, and flags and header_size
        // share the other 8.
        EXPECT_EQ(t->header_size, 72);
        // Both sides are const char*, so EXPECT_EQ compares addresses, not text: the name has to
        // start at the byte right after the record.
        EXPECT_EQ(t->type_name, reinterpret_cast<const char*>(t + 1)) << "name copy follows the record";
        EXPECT_NE(t->clone, nullptr);
        if (t->next) {
            EXPECT_EQ(t->next->prev, t);
        }
    }
    EXPECT_EQ(MvFirstType()->prev, nullptr);
    MvRegisterStandardTypes(); // once only
    EXPECT_EQ(RegisteredNames().size(), 7u);
}

TEST_F(MvTypeRegistryTest, EveryKindOfObjectIsRecognisedByItsFirstWords)
{
    MvMemStorage* storage = MvCreateMemStorage(0);
    MvSeq* seq = MvCreateSeq(0, sizeof(MvSeq), 4, storage);
    MvSet* set = MvCreateSet(0, sizeof(MvSet), sizeof(MvSetElem), storage);
    MvGraph* graph = MvCreateGraph(MV_SEQ_KIND_GRAPH, sizeof(MvGraph), sizeof(MvGraphVtx),
                                   sizeof(MvGraphEdge), storage);
    const int32_t sizes[3] = {4, 5, 6};
    MvSparseMat* sparse = MvCreateSparseMat(3, sizes, MV_32FC1);
    MvMatND* nd = MvCreateMatND(3, sizes, MV_8UC1);
    MvMat* mat = MvCreateMat(3, 4, MV_8UC1);
    MvImage* image = MvCreateImage({8, 6}, MV_DEPTH_8U, 1);
    ASSERT_TRUE(seq && set && graph && sparse && nd && mat && image);

    // The header is set up with one row and only then given zero rows, so the row count alone
    // separates it from a usable matrix.
    MvMat emptyRows{};
    MvInitMatHeader(&emptyRows, 1, 4, MV_8UC1, nullptr, 0);
    emptyRows.rows = 0;
    // Same sizes and type as nd, but no data is attached, and that is enough for it not to be
    // recognised.
    MvMatND noData{};
    MvInitMatNDHeader(&noData, 3, sizes, MV_8UC1);

    const struct {
        const void* obj;
        const char* name;
    } table[] = {
        {seq, "mv-sequence-tree"}, {set, "(none)"},     {graph, "mv-graph"},
        {sparse, "mv-sparse-matrix"}, {nd, "mv-nd-matrix"}, {mat, "mv-matrix"},
        {image, "mv-image"},       {&emptyRows, "(none)"}, {&noData, "(none)"},
        {nullptr, "(none)"},
    };
    for (const auto& row : table) {
        EXPECT_EQ(TypeName(row.obj), row.name) << row.name;
    }
    // Failing to recognise an object, null included, is an ordinary answer and must leave the
    // status clear.
    ExpectNoError();

    // These four are released one by one, while the sequence, set and graph were created in the
    // storage and go with it. The fixture's block count fails if one is left out.
    MvReleaseSparseMat(&sparse);
    MvReleaseMatND(&nd);
    MvReleaseMat(&mat);
    MvReleaseImage(&image);
    MvReleaseMemStorage(&storage);
}

TEST_F(MvTypeRegistryTest, RegistrationChecksOperationsAndNames)
{
    const struct {
        const char* name;
        bool dropRead;
        bool dropClone;
        int32_t code;
        const char* message;
    } table[] = {
        {"9x", false, false, -5, "Type name should start with a letter or _"},
        {"a.b", false, false, -5, "Type name should contain only letters, digits, - and _"},
        {"", false, false, -5, "Type name should start with a letter or _"},
        {"_x-1", false, false, 0, ""},
        {"noClone", false, true, 0, ""},
        {"noRead", true, false, -27,
         "Some of required function pointers (is_instance, release, read or write) are NULL"},
    };
    for (const auto& row : table) {
        MvTypeInfo info = TestType(row.name);
        if (row.dropRead) {
            info.read = nullptr;
        }
        // clone is the one operation a row may leave out and still register; a missing read gives
        // -27.
        if (!row.dropClone) {
            info.clone = [](const void*) -> void* { return nullptr; };
        }
        MvRegisterType(&info);
        if (row.code != 0) {
            ExpectRaised(row.code, row.message);
            // A refused type must not have reached the head of the list, where a new entry would
            // appear.
            EXPECT_STRNE(MvFirstType()->type_name, row.name);
        } else {
            ExpectNoError();
            ASSERT_STREQ(MvFirstType()->type_name, row.name);
            // The texts were just found equal, so this compares addresses: a shared pointer would
            // tie the entry to the caller's string.
            EXPECT_NE(MvFirstType()->type_name, row.name) << "the registry keeps its own copy";
            // Takes the accepted type out again, so the count is back to 7 for this row and the
            // next starts from the standard list.
            MvUnregisterType(row.name);
        }
        EXPECT_EQ(RegisteredNames().size(), 7u) << row.name;
    }
}

TEST_F(MvTypeRegistryTest, ASecondRegistrationOfANameComesFirstAndLeavesFirst)
{
    MvTypeInfo first = TestType("dup");
    MvTypeInfo second = TestType("dup");
    // Makes the two entries distinguishable although their names are equal: the later one claims
    // every object, the earlier one none.
    second.is_instance = AlwaysInstance;
    MvRegisterType(&first);
    MvRegisterType(&second);
    EXPECT_EQ(MvFirstType()->is_instance, AlwaysInstance);
    // The word is no library object; it is called "dup" only because the newer entry, which
    // accepts anything, is asked.
    int32_t word = 0;
    EXPECT_EQ(TypeName(&word), "dup");

    // One call removes one entry, the newest of that name. The older one moves to the head, so its
    // prev must become null, and a second call is needed to remove it.
    MvUnregisterType("dup");
    ASSERT_STREQ(MvFirstType()->type_name, "dup");
    EXPECT_EQ(MvFirstType()->is_instance, NeverInstance);
    EXPECT_EQ(MvFirstType()->prev, nullptr);
    MvUnregisterType("dup");
    // Removing a name that is not registered changes nothing and raises no error, as the checks
    // below confirm.
    MvUnregisterType("no-such-type");
    EXPECT_STREQ(MvFirstType()->type_name, "mv-nd-matrix");
    EXPECT_EQ(RegisteredNames().size(), 7u);

    ExpectNoError();
}

TEST_F(MvTypeRegistryTest, ReleaseAndCloneGoThroughTheObjectsType)
{
    void* none = nullptr;
    // Both a pointer to a null object and a null double pointer are accepted silently here, unlike
    // the type-specific releases at the end of this test.
    MvRelease(&none);
    MvRelease(nullptr);
    ExpectNoError();

    MvMemStorage* storage = MvCreateMemStorage(0);
    MvSeq* seq = MvCreateSeq(0, sizeof(MvSeq), 4, storage);
    // MvRelease nulls the pointer it is given, so a separate variable is passed and seq still
    // reaches the header. That header must be read before the storage is released.
    void* obj = seq;
    MvRelease(&obj);
    EXPECT_EQ(obj, nullptr);
    EXPECT_EQ(seq->total, 0) << "a sequence stays in its storage";
    MvReleaseMemStorage(&storage);

    MvMat* mat = MvCreateMat(2, 3, MV_32SC1);
    // Fills the 2 by 3 matrix with 0, 7, 14, 21, 28 and 35, so a misplaced or missing element
    // shows up in the copy.
    for (int i = 0; i < 6; i++) {
        mat->data.i[i] = i * 7;
    }
    auto* copy = static_cast<MvMat*>(MvClone(mat));
    ASSERT_NE(copy, nullptr);
    for (int i = 0; i < 6; i++) {
        EXPECT_EQ(copy->data.i[i], i * 7);
    }
    obj = mat;
    MvRelease(&obj);
    EXPECT_EQ(obj, nullptr);
    obj = copy;
    MvRelease(&obj);
    ExpectNoError(); // the fixture checks that both matrices were freed

    // No registered type accepts this first word, so the release raises -2 and must leave the
    // caller's pointer as it was.
    int32_t unknown[4] = {0x12340000, 0, 0, 0};
    obj = unknown;
    MvRelease(&obj);
    ExpectRaised(-2, "Unknown object type");
    EXPECT_EQ(obj, static_cast<void*>(unknown));

    icvReleaseSeq(nullptr);
    ExpectRaised(-27, "NULL double pointer");
    icvReleaseGraph(nullptr);
    ExpectRaised(-27, "NULL double pointer");
}

}  // namespace mv_type_registry_test
