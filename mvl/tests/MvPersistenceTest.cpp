// File storages: formats, the raw-data writer and reader, and every persisted type written
// and read back in both syntaxes, with each written document checked by a standard parser.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "MvTestSupport.h"

namespace mv_persistence_test {

namespace {

// The parameter of the persistence tests. It decides the file extension in Path and which outside
// parser checks the document.
enum class Syntax { Yaml, Xml };

// Binary mode keeps the bytes as stored, with no line-end translation. A file that cannot be
// opened gives an empty string.
std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Runs each of its tests once per syntax. A test builds an object, sends it through RoundTrip and
// compares the result; the file on disk is the one thing that passes between writer and reader.
class MvPersistenceTest : public MvTest, public ::testing::WithParamInterface<Syntax> {
protected:
    void TearDown() override
    {
        // Path gives the same name here as in the test body, since the test is still the current
        // one. The file is removed even when a failed assertion ended the body early.
        std::remove(Path("rt").c_str());
        MvTest::TearDown();
    }

    // Builds a file name that is unique to the process, the test and the stem. The storage is
    // opened with nothing but this path and a mode, so the extension is what selects the syntax.
    std::string Path(const char* stem) const
    {
        const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string name = std::string(info->name());
        // Names of parameterized tests contain a slash, as in MatrixRoundTrip/Xml, which would
        // otherwise be taken as a directory.
        for (char& c : name) {
            if (c == '/') {
                c = '_';
            }
        }
        // the process id keeps concurrent runs of the same test (other builds) apart
        return ::testing::TempDir() + "mvfs_" + std::to_string(getpid()) + "_" + name + "_" + stem +
               (GetParam() == Syntax::Xml ? ".xml" : ".yml");
    }

    // Checks the document with python's yaml module or xmllint.
    static void ExpectStandardParserAccepts(const std::string& path, bool xml)
    {
        std::string cmd;
        if (xml) {
            cmd = "xmllint --noout '" + path + "' 2>&1";
        } else {
            // The safe loader rejects tags it does not know, and typed objects carry tags such as
            // !mv-matrix. The subclass accepts anything tagged with a leading exclamation mark: a
            // mapping is built as usual, other nodes become None, so syntax is checked and not
            // meaning.
            cmd = "/usr/bin/python3 -c \"import sys, yaml\n"
                  "class L(yaml.SafeLoader): pass\n"
                  "def c(loader, suffix, node):\n"
                  "    return loader.construct_mapping(node) if isinstance(node, yaml.MappingNode) else None\n"
                  "L.add_multi_constructor('!', c)\n"
                  "yaml.load(open(sys.argv[1]), Loader=L)\" '" + path + "' 2>&1";
        }
        // A missing tool also gives a non-zero status, so xmllint and python3 with its yaml module
        // must be installed. The document is printed on failure.
        EXPECT_EQ(std::system(cmd.c_str()), 0) << ReadFile(path);
    }

    // Writes obj under "obj", checks the document with the standard parser, reads it back.
    void* RoundTrip(const void* obj, MvMemStorage* target, MvAttrList attr = {nullptr, nullptr},
                    MvFileStorage** keep = nullptr)
    {
        // The object is read into target when it needs a memory storage, as sequences and graphs
        // do; matrices and images pass null and the caller releases them. Without keep the file
        // storage is closed before the object is returned, so the result must not depend on it.
        // With keep the caller takes over the open storage.
        std::string path = Path("rt");
        MvFileStorage* fs = MvOpenFileStorage(path.c_str(), nullptr, MV_STORAGE_WRITE);
        EXPECT_NE(fs, nullptr);
        MvWrite(fs, "obj", obj, attr);
        ExpectNoError();
        // The writer has to be released first, because both the outside parser and the reader open
        // the finished file from disk.
        MvReleaseFileStorage(&fs);
        ExpectNoError();
        ExpectStandardParserAccepts(path, GetParam() == Syntax::Xml);
        fs = MvOpenFileStorage(path.c_str(), target, MV_STORAGE_READ);
        EXPECT_NE(fs, nullptr) << ReadFile(path);
        // The fatal assertions of the test library cannot be used in a function that returns a
        // value, so a failed open is recorded above and ends the call here.
        if (fs == nullptr) {
            return nullptr;
        }
        void* back = MvReadByName(fs, nullptr, "obj");
        ExpectNoError();
        if (keep) {
            *keep = fs;
        } else {
            MvReleaseFileStorage(&fs);
        }
        return back;
    }
};

// ---- formats and raw values (syntax-independent) ----

class MvFormatTest : public MvTest {};

TEST_F(MvFormatTest, DecodeEncodeAndSizes)
{
    int32_t pairs[MV_FS_MAX_FMT_PAIRS * 2];
    // The result is the number of (count, depth) pairs. "2if" gives (2, 4) and (1, 5): two
    // integers, then a float with an implied count of 1.
    EXPECT_EQ(icvDecodeFormat("2if", pairs), 2);
    EXPECT_EQ(pairs[0], 2);
    EXPECT_EQ(pairs[1], 4);
    EXPECT_EQ(pairs[2], 1);
    EXPECT_EQ(pairs[3], 5);
    // Neighbours of the same type are merged into one pair, here 1 + 1 + 3 = 5.
    EXPECT_EQ(icvDecodeFormat("ii3i", pairs), 1);
    EXPECT_EQ(pairs[0], 5);
    EXPECT_EQ(icvDecodeFormat("12u", pairs), 1);
    EXPECT_EQ(pairs[0], 12);
    EXPECT_EQ(icvDecodeFormat("", pairs), 0);
    // These are a zero count, an unknown type letter and a count too large for 32 bits.
    for (const char* bad : {"0i", "x", "99999999999i"}) {
        EXPECT_EQ(icvDecodeFormat(bad, pairs), -1) << bad;
        ExpectRaised(MV_ERR_BAD_ARG, "Invalid data type specification");
    }
    std::string alt127, alt128;
    // The letters alternate so that no neighbours merge and each one makes a pair of its own.
    for (int i = 0; i < 128; i++) {
        (i < 127 ? alt127 : alt128) += (i % 2) ? 'i' : 'f';
    }
    // Adds one more letter, different from the last, to get 128 pairs. That is one past the 127
    // accepted below; the single letter the loop put in alt128 is overwritten.
    alt128 = alt127 + (alt127.back() == 'i' ? 'f' : 'i');
    EXPECT_EQ(icvDecodeFormat(alt127.c_str(), pairs), 127);
    EXPECT_EQ(icvDecodeFormat(alt128.c_str(), pairs), -1);
    ExpectRaised(MV_ERR_BAD_ARG, "Too long data type specification");

    // Fields are aligned as in a C struct. "2if" takes 8 + 4 = 12 bytes; in "ud" the double moves
    // up to offset 8, which makes 16. Starting at 3, the byte still ends before 8, so the result
    // stays 16. "3u" gets no padding.
    EXPECT_EQ(icvCalcElemSize("2if", 0), 12);
    EXPECT_EQ(icvCalcElemSize("ud", 0), 16);
    EXPECT_EQ(icvCalcElemSize("ud", 3), 16);
    EXPECT_EQ(icvCalcElemSize("3u", 0), 3);

    char buf[16];
    // A count of one is left out of the text, so a single channel gives the bare letter.
    EXPECT_STREQ(icvEncodeFormat(MV_8UC1, buf), "u");
    EXPECT_STREQ(icvEncodeFormat(MV_8UC3, buf), "3u");
    EXPECT_STREQ(icvEncodeFormat(MV_MAKETYPE(MV_32F, 2), buf), "2f");
    EXPECT_STREQ(icvEncodeFormat(MV_MAKETYPE(MV_64F, 10), buf), "10d");
    // The type code is the depth plus 8 for each channel after the first: 5 + 2 * 8 = 21 for three
    // floats.
    EXPECT_EQ(icvDecodeSimpleFormat("3f"), 21);
    EXPECT_EQ(icvDecodeSimpleFormat("5u"), -1);
    ExpectRaised(MV_ERR_UNSPECIFIED, "Too complex format for the matrix");
}

TEST_F(MvFormatTest, RawValuesTextAndReadBack)
{
    std::string path = ::testing::TempDir() + "mvfs_" + std::to_string(getpid()) + "_raw.yml";
    MvFileStorage* fs = MvOpenFileStorage(path.c_str(), nullptr, MV_STORAGE_WRITE);
    ASSERT_NE(fs, nullptr);
    float f[] = {3.0f, 0.5f, 1234.5f, 1e10f, -0.001f, INFINITY, -INFINITY, NAN};
    int8_t c = -1;
    uint8_t u = 255;
    // This value does not fit in 32 bits. The "r" format writes its low half, so 5 appears in the
    // text.
    int64_t r = 0x100000005LL;
    // The compiler puts 7 bytes of padding after u, and the format "ud" must skip the same bytes
    // for the records to be read and written at the right places.
    struct Rec {
        uint8_t u;
        double d;
    } recs[3] = {{1, 1.5}, {2, 2.5}, {3, -3.25}};
    MvStartWriteStruct(fs, "f", MV_NODE_SEQ | MV_NODE_FLOW, nullptr);
    MvWriteRawData(fs, f, 8, "f");
    MvEndWriteStruct(fs);
    MvStartWriteStruct(fs, "ints", MV_NODE_SEQ | MV_NODE_FLOW, nullptr);
    MvWriteRawData(fs, &c, 1, "c");
    MvWriteRawData(fs, &u, 1, "u");
    MvWriteRawData(fs, &r, 1, "r");
    // A length of zero writes nothing, and the text check below finds just three numbers in this
    // list.
    MvWriteRawData(fs, &u, 0, "u");
    MvEndWriteStruct(fs);
    MvStartWriteStruct(fs, "recs", MV_NODE_SEQ | MV_NODE_FLOW, nullptr);
    MvWriteRawData(fs, recs, 3, "ud");
    MvEndWriteStruct(fs);
    ExpectNoError();
    // The null pointer is reported even though no elements are asked for.
    MvWriteRawData(fs, nullptr, 0, "u");
    ExpectRaised(MV_ERR_NULL_POINTER, "Null data pointer");
    // All structures are closed, so the current level is the top map, where a raw value without a
    // key is refused.
    MvWriteRawData(fs, &u, 1, "u");
    ExpectRaised(MV_ERR_BAD_ARG,
                 "An attempt to add element without a key to a map, or add element with key to sequence");
    MvReleaseFileStorage(&fs);
    std::string text = ReadFile(path);
    // The list is looked up in two pieces so that the check does not depend on the white space or
    // line break between them. Whole numbers are short, as in "3.", while other values have nine
    // significant digits.
    for (const char* piece : {"f: [ 3., 0.50000000, 1.23450000e+03, 1.00000000e+10, -1.00000005e-03,",
                              ".Inf, -.Inf, .Nan ]"}) {
        EXPECT_NE(text.find(piece), std::string::npos) << text;
    }
    EXPECT_NE(text.find("ints: [ -1, 255, 5 ]"), std::string::npos) << text;

    fs = MvOpenFileStorage(path.c_str(), nullptr, MV_STORAGE_READ);
    ASSERT_NE(fs, nullptr) << MvGetErrorContext()->message;
    Rec back[3] = {};
    MvReadRawData(fs, MvGetFileNodeByName(fs, nullptr, "recs"), back, "ud");
    ExpectNoError();
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(back[i].u, recs[i].u);
        EXPECT_EQ(back[i].d, recs[i].d);
    }
    float fb[8];
    MvReadRawData(fs, MvGetFileNodeByName(fs, nullptr, "f"), fb, "f");
    // Nine significant digits are enough to restore a float bit for bit, so exact equality is
    // right, for the infinities as well. NaN is unequal to itself and is tested apart from the
    // loop.
    for (int i = 0; i < 7; i++) {
        EXPECT_EQ(fb[i], f[i]);
    }
    EXPECT_TRUE(std::isnan(fb[7]));
    MvReleaseFileStorage(&fs);
    std::remove(path.c_str());
}

TEST_F(MvFormatTest, NodeReadersAndSaturation)
{
    const std::string text = "%YAML 1.1\n---\nu: [ 300, -5, 7 ]\nc: 200\nneg: -1.5\n"
                             "r1: 2.5\nr2: 3.5\nr3: 16777217.0\ns: \"text\"\nfive: [ 1, 2, 3, 4, 5 ]\n";
    MvFileStorage* fs = MvOpenFileStorageFromText(text.data(), text.size(), nullptr);
    ASSERT_NE(fs, nullptr);
    uint8_t u[3];
    MvReadRawData(fs, MvGetFileNodeByName(fs, nullptr, "u"), u, "u");
    // Values outside the target type are clamped and not wrapped: 300 becomes 255 and -5 becomes
    // 0. The signed byte below turns 200 into 127.
    EXPECT_EQ(u[0], 255);
    EXPECT_EQ(u[1], 0);
    EXPECT_EQ(u[2], 7);
    int8_t c;
    MvReadRawData(fs, MvGetFileNodeByName(fs, nullptr, "c"), &c, "c");
    EXPECT_EQ(c, 127);
    int32_t i;
    MvReadRawData(fs, MvGetFileNodeByName(fs, nullptr, "neg"), &i, "i");
    // Halves round to the even neighbour: -1.5 gives -2, and below 2.5 gives 2 while 3.5 gives 4.
    EXPECT_EQ(i, -2);
    EXPECT_EQ(MvReadInt(MvGetFileNodeByName(fs, nullptr, "r1"), 0), 2);
    EXPECT_EQ(MvReadInt(MvGetFileNodeByName(fs, nullptr, "r2"), 0), 4);
    // 16777217 is 2^24 + 1, which a float cannot hold. The result 16777216 shows that the value
    // passes through single precision on its way to an integer.
    EXPECT_EQ(MvReadInt(MvGetFileNodeByName(fs, nullptr, "r3"), 0), 16777216);
    // A node that is neither integer nor real gives INT32_MAX without raising an error. The
    // default argument is used for a missing node, as the next check shows.
    EXPECT_EQ(MvReadInt(MvGetFileNodeByName(fs, nullptr, "s"), 0), INT32_MAX);
    EXPECT_EQ(MvReadInt(MvGetFileNodeByName(fs, nullptr, "missing"), 9), 9);
    ExpectNoError();

    int32_t five[6];
    MvSeqReader reader;
    MvStartReadRawData(fs, MvGetFileNodeByName(fs, nullptr, "five"), &reader);
    // The length counts single elements and not records: 4 elements make two records of "2i", and
    // 5 in the next call leave half a record over.
    MvReadRawDataSlice(fs, &reader, 4, five, "2i");
    ExpectNoError();
    // The reader has moved on by four elements, so it is started again before the next slice.
    MvStartReadRawData(fs, MvGetFileNodeByName(fs, nullptr, "five"), &reader);
    MvReadRawDataSlice(fs, &reader, 5, five, "2i");
    ExpectRaised(MV_ERR_BAD_SIZE, "The sequence slice does not fit an integer number of records");
    // A scalar node can be read like a sequence of one element, hence the error for a length of 2.
    MvStartReadRawData(fs, MvGetFileNodeByName(fs, nullptr, "c"), &reader);
    MvReadRawDataSlice(fs, &reader, 2, five, "i");
    ExpectRaised(MV_ERR_BAD_SIZE, "The readed sequence is a scalar, thus len must be 1");
    // The hash starts at 0 and multiplies by 33 before adding each character: 97 * 33 + 98 = 3299
    // for "ab".
    EXPECT_EQ(icvKeyHash("ab", nullptr), 3299u);
    EXPECT_EQ(icvKeyHash("", nullptr), 0u);
    MvReleaseFileStorage(&fs);
}

// A damaged document gives an error: either the parse fails or the object read does.
TEST_F(MvFormatTest, DamagedDocumentsGiveErrors)
{
    const char* hdr = "%YAML 1.1\n---\n";
    // Two hundred open brackets test the nesting depth as well as the missing ends.
    std::string deep = "a: ";
    for (int i = 0; i < 200; i++) {
        deep += "[";
    }
    // The first seven texts are malformed as documents and hold no "obj". The rest are well formed
    // but contradict themselves: 5 values for a 2 x 3 matrix, 65536 * 65536 elements, which is 0
    // in 32 bits, a sparse index 9 where the size is 4, an edge to vertex 7 of 5, an edge 1-0
    // repeating 0-1, and a tree that jumps from level 0 to level 2.
    const std::string cases[] = {
        std::string(hdr) + "a: [ 1, 2",
        std::string(hdr) + "a: \"open",
        std::string(hdr) + "a: 1\na: 2\n",
        std::string(hdr) + deep,
        "<?xml version=\"1.0\"?><mv_storage><a>1</b></mv_storage>",
        "<?xml version=\"1.0\"?><mv_storage><a>&bogus;</a></mv_storage>",
        "<mv_storage><a>1 2<b>3</b></a></mv_storage>",
        // counts that do not match the stored values
        std::string(hdr) + "obj: !mv-matrix\n   rows: 2\n   cols: 3\n   dt: f\n   data: [ 1, 2, 3, 4, 5 ]\n",
        std::string(hdr) + "obj: !mv-matrix\n   rows: 65536\n   cols: 65536\n   dt: 4d\n   data: [ 1 ]\n",
        std::string(hdr) + "obj: !mv-nd-matrix\n   sizes: [ 2, -3 ]\n   dt: u\n   data: [ 1 ]\n",
        std::string(hdr) + "obj: !mv-sparse-matrix\n   sizes: [ 4, 4 ]\n   dt: i\n   data: [ 1, 9, 5 ]\n",
        std::string(hdr) + "obj: !mv-sparse-matrix\n   sizes: [ 4, 4 ]\n   dt: i\n   data: [ 1, 2, 5, -7, 1 ]\n",
        std::string(hdr) + "obj: !mv-image\n   width: 2\n   height: 2\n   origin: top-left\n   dt: 3u\n"
                           "   data: [ 1, 2, 3 ]\n",
        std::string(hdr) + "obj: !mv-sequence\n   flags: \"42990000\"\n   count: 2147483647\n   dt: i\n"
                           "   data: [ 1 ]\n",
        std::string(hdr) + "obj: !mv-sequence\n   flags: \"12345678\"\n   count: 1\n   dt: i\n   data: [ 1 ]\n",
        std::string(hdr) + "obj: !mv-graph\n   flags: \"42980600\"\n   vertex_count: 2147483647\n"
                           "   edge_count: 0\n   edge_dt: 2if\n   edges: []\n",
        std::string(hdr) + "obj: !mv-graph\n   flags: \"42980600\"\n   vertex_count: 5\n   edge_count: 1\n"
                           "   edge_dt: 2if\n   edges: [ 0, 7, 1.5 ]\n",
        std::string(hdr) + "obj: !mv-graph\n   flags: \"42980600\"\n   vertex_count: 2\n   edge_count: 2\n"
                           "   edge_dt: 2if\n   edges: [ 0, 1, 1., 1, 0, 1. ]\n",
        std::string(hdr) + "obj: !mv-sequence-tree\n   sequences:\n      - !mv-sequence\n         level: 0\n"
                           "         flags: \"42990000\"\n         count: 0\n         dt: i\n         data: []\n"
                           "      - !mv-sequence\n         level: 2\n         flags: \"42990000\"\n"
                           "         count: 0\n         dt: i\n         data: []\n",
    };
    for (const std::string& text : cases) {
        MvFileStorage* fs = MvOpenFileStorageFromText(text.data(), text.size(), nullptr);
        // Failing at the parse is a good outcome too, provided the status is negative. There is no
        // storage to release in that case.
        if (fs == nullptr) {
            EXPECT_LT(MvGetErrStatus(), 0) << text;
            ClearStatus();
            continue;
        }
        void* obj = MvReadByName(fs, nullptr, "obj");
        EXPECT_EQ(obj, nullptr) << text;
        EXPECT_LT(MvGetErrStatus(), 0) << text;
        // The status is cleared after each text, otherwise the error of one would satisfy the
        // check of the next.
        ClearStatus();
        MvReleaseFileStorage(&fs);
    }
}

// ---- persisted types in both syntaxes ----

TEST_P(MvPersistenceTest, MatrixRoundTrip)
{
    const int32_t types[] = {MV_32FC1, MV_8UC3, MV_MAKETYPE(MV_64F, 2), MV_16SC1, MV_32SC1,
                             MV_MAKETYPE(MV_8S, 1), MV_MAKETYPE(MV_16U, 4)};
    for (int32_t type : types) {
        MvMat* m = MvCreateMat(3, 5, type);
        int32_t cn = MV_MAT_CN(type);
        for (int32_t y = 0; y < 3; y++) {
            for (int32_t x = 0; x < 5 * cn; x++) {
                // v runs from -9 to 13, and the float depths get a quarter on top. Each case below
                // shifts or scales it to suit its type: unsigned bytes become 91 to 113, signed
                // 16-bit values -900 to 1300.
                double v = (y * 7 + x * 3) % 23 - 9 + ((type & 7) >= MV_32F ? 0.25 : 0);
                uint8_t* p = m->data.ptr + y * m->step + x * MV_ELEM_SIZE1(type);
                switch (type & 7) {
                case MV_8U: *p = (uint8_t)(v + 100); break;
                case MV_8S: *(int8_t*)p = (int8_t)v; break;
                case MV_16U: *(uint16_t*)p = (uint16_t)(v + 1000); break;
                case MV_16S: *(int16_t*)p = (int16_t)(v * 100); break;
                case MV_32S: *(int32_t*)p = (int32_t)(v * 100000); break;
                // Division by 3, and by 7 for doubles, gives values with no short decimal form, so
                // the text must carry enough digits for the bytes to match again.
                case MV_32F: *(float*)p = (float)(v / 3); break;
                default: *(double*)p = v / 7; break;
                }
            }
        }
        MvMat* back = static_cast<MvMat*>(RoundTrip(m, nullptr));
        ASSERT_NE(back, nullptr);
        EXPECT_EQ(back->rows, 3);
        EXPECT_EQ(back->cols, 5);
        EXPECT_EQ(MV_MAT_TYPE(back->type), type);
        for (int32_t y = 0; y < 3; y++) {
            // Rows are compared one at a time over their pixel bytes, because the two matrices may
            // have different steps and the padding carries no meaning.
            EXPECT_EQ(std::memcmp(back->data.ptr + y * back->step, m->data.ptr + y * m->step,
                                  5 * MV_ELEM_SIZE(type)),
                      0)
                << "type " << type;
        }
        MvReleaseMat(&m);
        MvReleaseMat(&back);
    }
}

TEST_P(MvPersistenceTest, ImageRoundTripWithRoi)
{
    MvImage* img = MvCreateImage({7, 3}, MV_DEPTH_8U, 3);
    for (int32_t y = 0; y < 3; y++) {
        for (int32_t x = 0; x < 21; x++) {
            // A row has 7 * 3 = 21 sample bytes, which may be fewer than widthStep. The values run
            // from 0 to 62, so each position has its own.
            img->imageData[y * img->widthStep + x] = (char)(y * 21 + x);
        }
    }
    MvSetImageROI(img, {1, 1, 4, 2});
    MvSetImageCOI(img, 2);
    img->origin = MV_ORIGIN_BL;
    MvImage* back = static_cast<MvImage*>(RoundTrip(img, nullptr));
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->width, 7);
    EXPECT_EQ(back->height, 3);
    EXPECT_EQ(back->nChannels, 3);
    // The origin is not kept. The image had a bottom-left origin and comes back as top-left, with
    // its rows in the same memory order, as the loop below checks.
    EXPECT_EQ(back->origin, MV_ORIGIN_TL);
    ASSERT_NE(back->roi, nullptr);
    EXPECT_EQ(back->roi->xOffset, 1);
    EXPECT_EQ(back->roi->width, 4);
    EXPECT_EQ(back->roi->coi, 2);
    for (int32_t y = 0; y < 3; y++) {
        EXPECT_EQ(std::memcmp(back->imageData + y * back->widthStep, img->imageData + y * img->widthStep, 21), 0);
    }
    MvReleaseImage(&img);
    MvReleaseImage(&back);
}

TEST_P(MvPersistenceTest, NdAndSparseMatrixRoundTrip)
{
    int32_t sizes[] = {3, 4, 5};
    MvMatND* nd = MvCreateMatND(3, sizes, MV_32FC1);
    float* d = reinterpret_cast<float*>(nd->data.ptr);
    for (int32_t i = 0; i < 60; i++) {
        d[i] = i * 0.5f - 7;
    }
    MvMatND* ndBack = static_cast<MvMatND*>(RoundTrip(nd, nullptr));
    ASSERT_NE(ndBack, nullptr);
    EXPECT_EQ(ndBack->dims, 3);
    // One comparison covers the whole array, as its 3 * 4 * 5 = 60 floats lie next to each other.
    EXPECT_EQ(std::memcmp(ndBack->data.ptr, nd->data.ptr, 60 * sizeof(float)), 0);
    MvReleaseMatND(&nd);
    MvReleaseMatND(&ndBack);

    int32_t ssizes[] = {4, 5, 6};
    MvSparseMat* sp = MvCreateSparseMat(3, ssizes, MV_32SC1);
    // The entries are inserted out of order, so the text check can show that the writer sorts them
    // by index.
    const int32_t idx[][3] = {{2, 0, 0}, {1, 2, 5}, {1, 2, 3}};
    for (int32_t k = 0; k < 3; k++) {
        *reinterpret_cast<int32_t*>(icvGetNodePtr(sp, idx[k])) = 10 + k;
    }
    MvSparseMat* spBack = static_cast<MvSparseMat*>(RoundTrip(sp, nullptr));
    std::string text = ReadFile(Path("rt"));
    // In sorted order the first node is written in full, as index 1, 2, 3 and value 12. The next
    // one shares the leading 1, 2, so just 5 and its value 11 follow. The third differs from the
    // first dimension on: -2 announces that, then come 2, 0, 0 and 10. The text layout checked
    // here is that of YAML.
    if (GetParam() == Syntax::Yaml) {
        EXPECT_NE(text.find("data: [ 1, 2, 3, 12, 5, 11, -2, 2, 0, 0, 10 ]"), std::string::npos) << text;
    }
    ASSERT_NE(spBack, nullptr);
    int32_t count = 0;
    MvSparseMatIterator it;
    for (MvSparseNode* n = MvInitSparseMatIterator(spBack, &it); n; n = MvSparseMatIteratorNext(&it)) {
        count++;
    }
    // The nodes are counted before the lookups below, because icvGetNodePtr creates a node that is
    // not there, as the filling loop above relies on.
    EXPECT_EQ(count, 3);
    for (int32_t k = 0; k < 3; k++) {
        EXPECT_EQ(*reinterpret_cast<int32_t*>(icvGetNodePtr(spBack, idx[k])), 10 + k);
    }
    MvReleaseSparseMat(&sp);
    MvReleaseSparseMat(&spBack);
}

TEST_P(MvPersistenceTest, SequenceAndTreeRoundTrip)
{
    // With 512-byte blocks the 200 elements of 8 bytes, 1600 in all, cannot fit in one block.
    MvMemStorage* storage = MvCreateMemStorage(512);
    MvMemStorage* target = MvCreateMemStorage(0);
    // typed sequence of point pairs with a rect header, over several blocks
    MvSeq* seq = MvCreateSeq(MV_SEQ_MAGIC_VAL | MV_MAKETYPE(MV_32S, 2), 128, 8, storage);
    // The plain sequence header takes the first 96 bytes. The 32 bytes after it belong to the
    // caller, and five integers, 20 bytes, are set and compared later.
    int32_t* hdr = reinterpret_cast<int32_t*>(reinterpret_cast<uint8_t*>(seq) + 96);
    hdr[0] = 1, hdr[1] = 2, hdr[2] = 30, hdr[3] = 40, hdr[4] = 0xff;
    for (int32_t i = 0; i < 200; i++) {
        int32_t p[2] = {i, -i};
        MvSeqPush(seq, p);
    }
    MvSeq* back = static_cast<MvSeq*>(RoundTrip(seq, target));
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->total, 200);
    EXPECT_EQ(back->flags, seq->flags);
    EXPECT_EQ(back->header_size, 128);
    EXPECT_EQ(std::memcmp(reinterpret_cast<uint8_t*>(back) + 96, hdr, 20), 0);
    std::vector<int32_t> got(400);
    // Popping from the front hands the elements over in their order and empties the sequence, so
    // the total is checked before this.
    MvSeqPopMulti(back, got.data(), 200, 1);
    for (int32_t i = 0; i < 200; i++) {
        ASSERT_EQ(got[2 * i], i);
        ASSERT_EQ(got[2 * i + 1], -i);
    }
    std::string text = ReadFile(Path("rt"));
    EXPECT_NE(text.find("4299"), std::string::npos);

    // tree: root, two children, a grandchild under the first child; untyped 12-byte elements
    MvSeq* nodes[4];
    for (int32_t k = 0; k < 4; k++) {
        // The header is 104 bytes, 8 more than the plain one. Node k gets k + 1 elements, so the
        // totals checked below tell which node ended up where.
        nodes[k] = MvCreateSeq(MV_SEQ_MAGIC_VAL, 104, 12, storage);
        for (int32_t i = 0; i < k + 1; i++) {
            int32_t e[3] = {k, i, k * i};
            MvSeqPush(nodes[k], e);
        }
    }
    // The links are set by hand and must agree in both directions: a child names its parent, and
    // siblings name each other.
    nodes[0]->first_child = nodes[1];
    nodes[1]->parent_node = nodes[0];
    nodes[1]->next_sibling = nodes[3];
    nodes[3]->prev_sibling = nodes[1];
    nodes[3]->parent_node = nodes[0];
    nodes[1]->first_child = nodes[2];
    nodes[2]->parent_node = nodes[1];
    // Attributes are name and value pairs ended by a null. "recursive" asks the writer to follow
    // the tree links and not to stop at the root.
    const char* attrs[] = {"recursive", "1", nullptr};
    MvSeq* root = static_cast<MvSeq*>(RoundTrip(nodes[0], target, {attrs, nullptr}));
    ASSERT_NE(root, nullptr);
    ASSERT_NE(root->first_child, nullptr);
    EXPECT_EQ(root->first_child->total, 2);
    ASSERT_NE(root->first_child->first_child, nullptr);
    EXPECT_EQ(root->first_child->first_child->total, 3);
    ASSERT_NE(root->first_child->next_sibling, nullptr);
    EXPECT_EQ(root->first_child->next_sibling->total, 4);
    EXPECT_EQ(root->first_child->next_sibling->parent_node, root);
    EXPECT_EQ(root->header_size, 104);
    text = ReadFile(Path("rt"));
    // Elements without a type are described as integers, 12 bytes being "3i".
    EXPECT_NE(text.find("3i"), std::string::npos);
    // The sequences live inside the two storages, so releasing those frees them all, and no
    // pointer to a sequence may be used afterwards.
    MvReleaseMemStorage(&storage);
    MvReleaseMemStorage(&target);
}

struct GVertex {
    // The library's part must come first, because the test casts between GVertex and MvGraphVtx
    // pointers in both directions. The same holds for GEdge.
    MvGraphVtx base;
    int32_t id;
    float score;
};
struct GEdge {
    MvGraphEdge base;
    int32_t a;
    int32_t b;
};

TEST_P(MvPersistenceTest, GraphRoundTrip)
{
    MvMemStorage* storage = MvCreateMemStorage(0);
    MvMemStorage* target = MvCreateMemStorage(0);
    // The graph is told the sizes of the extended records, so that it reserves room for the user
    // fields after the base part.
    MvGraph* g = MvCreateGraph(MV_SET_MAGIC_VAL | MV_SEQ_KIND_GRAPH, sizeof(MvGraph), sizeof(GVertex),
                               sizeof(GEdge), storage);
    MvGraphVtx* v[5];
    for (int32_t i = 0; i < 5; i++) {
        GVertex t = {};
        t.id = 100 + i;
        t.score = i * 0.5f;
        // The vertex is filled from the whole of t, including the fields after base, and v[i]
        // receives the address of the stored copy, which the edges need.
        MvGraphAddVtx(g, &t.base, &v[i]);
    }
    // Five edges form a ring and the sixth is a chord from 0 to 2, so vertices 0 and 2 have three
    // edges each.
    const int32_t pairs[][2] = {{0, 1}, {1, 2}, {2, 3}, {3, 4}, {4, 0}, {0, 2}};
    for (int32_t k = 0; k < 6; k++) {
        MvGraphEdge* e = nullptr;
        MvGraphAddEdgeByPtr(g, v[pairs[k][0]], v[pairs[k][1]], nullptr, &e);
        e->weight = k + 0.25f;
        reinterpret_cast<GEdge*>(e)->a = k * 11;
        reinterpret_cast<GEdge*>(e)->b = -k;
    }
    ExpectNoError();
    MvGraph* back = static_cast<MvGraph*>(RoundTrip(g, target));
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->vertices.live_count, 5);
    EXPECT_EQ(back->edges->live_count, 6);
    std::string text = ReadFile(Path("rt"));
    // An edge record is the two vertex numbers, the float weight and then the two user integers,
    // which gives "2if2i".
    EXPECT_NE(text.find("2if2i"), std::string::npos) << text;
    MvSeqReader r;
    MvStartReadSeq(&back->vertices.seq, &r);
    std::vector<MvGraphVtx*> bv;
    for (int32_t i = 0; i < back->vertices.seq.total; i++) {
        // The sequence total counts slots and not live vertices, so a free slot has to be skipped.
        // bv then numbers the live ones from 0 in the order they were added.
        if (MV_IS_SET_ELEM(r.ptr)) {
            int32_t n = static_cast<int32_t>(bv.size());
            bv.push_back(reinterpret_cast<MvGraphVtx*>(r.ptr));
            EXPECT_EQ(reinterpret_cast<GVertex*>(r.ptr)->id, 100 + n);
            EXPECT_EQ(reinterpret_cast<GVertex*>(r.ptr)->score, n * 0.5f);
        }
        MV_NEXT_SEQ_ELEM(back->vertices.seq.elem_size, r);
    }
    // This must be a fatal check, as the loop below indexes bv by the vertex numbers in pairs.
    ASSERT_EQ(bv.size(), 5u);
    for (int32_t k = 0; k < 6; k++) {
        // Vertex addresses differ after reading, so each edge is looked up by the position of its
        // two ends.
        MvGraphEdge* e = MvFindGraphEdgeByPtr(back, bv[pairs[k][0]], bv[pairs[k][1]]);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->weight, k + 0.25f);
        EXPECT_EQ(reinterpret_cast<GEdge*>(e)->a, k * 11);
        EXPECT_EQ(reinterpret_cast<GEdge*>(e)->b, -k);
    }
    MvReleaseMemStorage(&storage);
    MvReleaseMemStorage(&target);
}

// Names stored from outside (a bad byte in a label, a control character pasted in) keep every
// byte through a write and a read, and the document stays one a standard parser accepts: bytes
// the syntax cannot hold raw are written as escapes. Values as map entries and as sequence
// items, bare and quoted.
TEST_P(MvPersistenceTest, StringsWithAnyBytesRoundTrip)
{
    // None of the texts contains a zero byte, since they are handed over as C strings. One literal
    // is split after \x7f because the letters "de" would otherwise be read as more hex digits.
    const std::string texts[] = {
        "stray \x80 and \xff bytes",
        "\xc3",                          // a sequence cut short at the end
        "overlong \xc0\xaf slash",
        "surrogate \xed\xa0\x80 half",
        "not characters \xef\xbf\xbe \xef\xbf\xbf",
        "cut \xe2\x82 short \xf0\x9f\x98",
        "beyond \xf4\x90\x80\x80 U+10FFFF",
        "ctl\x01\x08\x0b\x0c\x1b\x1f",
        "\x7f" "del and\ttab",
        "cr\rlf\nend",
        "back\\slash\\x41",
        "valid \xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xef\xbf\xbd",
        "a<b&c>\"d\"'e'",
        "plain",
    };
    std::string path = Path("rt");
    MvFileStorage* fs = MvOpenFileStorage(path.c_str(), nullptr, MV_STORAGE_WRITE);
    ASSERT_NE(fs, nullptr);
    MvStartWriteStruct(fs, "names", MV_NODE_MAP, nullptr);
    for (size_t i = 0; i < std::size(texts); i++) {
        // Each text is stored twice, under an "s" key with the quote flag 0 and under a "q" key
        // with 1.
        MvWriteString(fs, ("s" + std::to_string(i)).c_str(), texts[i].c_str(), 0);
        MvWriteString(fs, ("q" + std::to_string(i)).c_str(), texts[i].c_str(), 1);
    }
    MvEndWriteStruct(fs);
    MvStartWriteStruct(fs, "items", MV_NODE_SEQ, nullptr);
    for (const std::string& text : texts) {
        // Items of a sequence have no key, so null is passed.
        MvWriteString(fs, nullptr, text.c_str(), 0);
    }
    MvEndWriteStruct(fs);
    ExpectNoError();
    MvReleaseFileStorage(&fs);
    ExpectStandardParserAccepts(path, GetParam() == Syntax::Xml);

    fs = MvOpenFileStorage(path.c_str(), nullptr, MV_STORAGE_READ);
    ASSERT_NE(fs, nullptr) << MvGetErrorContext()->message << "\n" << ReadFile(path);
    auto text = [](const MvFileNode* node) {
        EXPECT_NE(node, nullptr);
        if (node == nullptr || MV_NODE_TYPE(node->tag) != MV_NODE_STRING) {
            return std::string("(no string)");
        }
        // The string is built from the stored length and not up to a terminator, so a wrong length
        // is noticed too.
        return std::string(node->data.str.ptr, static_cast<size_t>(node->data.str.len));
    };
    const MvFileNode* names = MvGetFileNodeByName(fs, nullptr, "names");
    const MvFileNode* items = MvGetFileNodeByName(fs, nullptr, "items");
    ASSERT_NE(names, nullptr);
    ASSERT_NE(items, nullptr);
    ASSERT_EQ(MV_NODE_TYPE(items->tag), MV_NODE_SEQ);
    // The count is checked fatally before the reader walks the list, which would otherwise step
    // past its last item.
    ASSERT_EQ(items->data.seq->total, static_cast<int32_t>(std::size(texts)));
    MvSeqReader reader;
    MvStartReadSeq(items->data.seq, &reader);
    for (size_t i = 0; i < std::size(texts); i++) {
        EXPECT_EQ(text(MvGetFileNodeByName(fs, names, ("s" + std::to_string(i)).c_str())), texts[i]) << i;
        EXPECT_EQ(text(MvGetFileNodeByName(fs, names, ("q" + std::to_string(i)).c_str())), texts[i]) << i;
        // The elements of a sequence node are file nodes themselves, so the reader's pointer can
        // be cast and handed to the same helper.
        EXPECT_EQ(text(reinterpret_cast<const MvFileNode*>(reader.ptr)), texts[i]) << i;
        MV_NEXT_SEQ_ELEM(items->data.seq->elem_size, reader);
    }
    ExpectNoError();
    MvReleaseFileStorage(&fs);
}

INSTANTIATE_TEST_SUITE_P(Syntaxes, MvPersistenceTest, ::testing::Values(Syntax::Yaml, Syntax::Xml),
                         [](const ::testing::TestParamInfo<Syntax>& info) {
                             // The suffix becomes part of the test name after a slash, where it
                             // keeps the two runs of a test apart.
                             return info.param == Syntax::Xml ? std::string("Xml") : std::string("Yaml");
                         });

} // namespace

}  // namespace mv_persistence_test
