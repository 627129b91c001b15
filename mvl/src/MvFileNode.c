/* File nodes: the YAML and XML parsers that build them, the map lookup by name, the scalar
 * readers and the raw-data reader. A document is outside input: every count, length and
 * nesting level taken from it is checked before use, and a damaged document gives an error. */
#include "MvPersistence.h"

#include <ctype.h>
#include <errno.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include "MvAlloc.h"
#include "MvError.h"
#include "MvInternal.h"

static const char icvInner[] = "Inner function failed.";
static const char icvBadStorage[] = "Invalid pointer to file storage";
/* Bytes per element, indexed by the depth code in the pairs from icvDecodeFormat. The sizes must
   stay powers of two, because MvReadRawDataSlice rounds offsets with a mask. */
static const int32_t icvDepthSize[] = {1, 1, 2, 2, 4, 4, 8, 8};

/* Must be a power of two: icvMapAdd picks the bucket with a mask of size - 1, and icvMapFind has
   to arrive at the same bucket. */
#define ICV_MAP_TABLE_SIZE 64
/* Longest string or key a document may hold (it must fit a storage block). */
#define ICV_MAX_STRING 60000

/* ---------------------------------------------------------------- node building */

typedef struct {
    MvFileStorage* fs;
    /* The text runs from begin up to, but not including, end. It need not be zero-terminated, so
       each read through p has to be checked against end first. */
    const char* begin;
    const char* p;
    const char* end;
    /* Number of collections open at the position, raised by icvEnter and lowered when a collection
       closes normally. Error paths leave it raised, which has no effect since the parse stops
       there. */
    int32_t depth;
    /* Stays set once an error is reported. The parsing loops test it, and callers test it after
       helpers that return nothing. */
    int32_t failed;
} icvParser;

static void icvParseError(icvParser* ps, const char* msg)
{
    /* Only the first error is raised; later calls during unwinding are ignored, so a caller may
       report a general message after a helper gave a precise one. */
    if (!ps->failed) {
        char buf[160];
        int32_t line = 1;
        for (const char* q = ps->begin; q < ps->p && q < ps->end; q++) {
            line += *q == '\n';
        }
        snprintf(buf, sizeof buf, "%s (line %d)", msg, line);
        MV_ERROR(MV_ERR_PARSE, "icvParseDocument", buf);
    }
    ps->failed = 1;
}

static int icvEnter(icvParser* ps)
{
    /* Bounds the recursion, and with it the stack that a deeply nested document can use. After a
       success the caller must lower depth when its collection ends. */
    if (++ps->depth > MV_FS_MAX_DEPTH) {
        icvParseError(ps, "Too deep nesting");
        return 0;
    }
    return 1;
}

static MvSeq* icvNewNodeSeq(icvParser* ps)
{
    /* Elements are whole file nodes stored in the memory storage of the file storage, so they stay
       there after the parser has returned. */
    MvSeq* seq = MvCreateSeq(0, sizeof(MvSeq), sizeof(MvFileNode), ps->fs->memstorage);
    if (seq == NULL) {
        icvParseError(ps, "Out of memory");
    }
    return seq;
}

static int icvMakeSeq(icvParser* ps, MvFileNode* node)
{
    /* A node that already is a sequence is kept, which lets icvSeqAdd call this for each element.
       The user flag survives the change of kind. */
    if (MV_NODE_TYPE(node->tag) == MV_NODE_SEQ) {
        return 1;
    }
    node->data.seq = icvNewNodeSeq(ps);
    node->tag = MV_NODE_SEQ | (node->tag & MV_NODE_USER);
    return node->data.seq != NULL;
}

static int icvMakeMap(icvParser* ps, MvFileNode* node)
{
    /* An existing map is kept, so icvMapAdd can call this for each key. For a new one the tag
       changes only after both allocations succeed, so a failure leaves the node's kind alone. */
    if (MV_NODE_TYPE(node->tag) == MV_NODE_MAP) {
        return 1;
    }
    MvFileNodeHash* map = (MvFileNodeHash*)MvCreateSet(0, sizeof(MvFileNodeHash), sizeof(MvFileMapNode),
                                                       ps->fs->memstorage);
    if (map == NULL) {
        icvParseError(ps, "Out of memory");
        return 0;
    }
    map->table_size = ICV_MAP_TABLE_SIZE;
    map->table = (MvFileMapNode**)icvMemStorageAllocStruct(ps->fs->memstorage,
                                                           sizeof(MvFileMapNode*) * ICV_MAP_TABLE_SIZE);
    if (map->table == NULL) {
        icvParseError(ps, "Out of memory");
        return 0;
    }
    /* Lookups walk each bucket until a null pointer, so the table has to start out cleared. */
    memset(map->table, 0, sizeof(MvFileMapNode*) * ICV_MAP_TABLE_SIZE);
    node->tag = MV_NODE_MAP | (node->tag & MV_NODE_USER);
    node->data.map = map;
    return 1;
}

static char* icvStoreText(icvParser* ps, const char* text, size_t len)
{
    /* Checked before allocating, because a string has to fit into one storage block together with
       its terminator. */
    if (len > ICV_MAX_STRING) {
        icvParseError(ps, "Too long string");
        return NULL;
    }
    /* The text is copied since callers pass stack or temporary buffers, or pointers into the
       document, none of which the node may depend on later. */
    char* s = (char*)MvMemStorageAlloc(ps->fs->memstorage, len + 1);
    if (s == NULL) {
        icvParseError(ps, "Out of memory");
        return NULL;
    }
    memcpy(s, text, len);
    s[len] = '\0';
    return s;
}

uint32_t icvKeyHash(const char* name, int32_t* len)
{
    /* Each step multiplies by 33 and adds the byte, wrapping at 32 bits, and the top bit is
       cleared at the end. For "ab" that is 97 * 33 + 98 = 3299, which falls into bucket 3299 & 63
       = 35 of a 64-entry table. */
    uint32_t h = 0;
    int32_t n = 0;
    for (const unsigned char* p = (const unsigned char*)name; *p; p++, n++) {
        h = h * 33 + *p;
    }
    if (len) {
        *len = n;
    }
    return h & 0x7FFFFFFF;
}

static MvFileMapNode* icvMapFind(const MvFileNodeHash* map, const char* key, int32_t len,
                                 uint32_t hash)
{
    int32_t ts = map->table_size;
    /* A mask is used for power-of-two table sizes and a remainder for others, so a map with a
       different table size can be searched too. */
    uint32_t bucket = (ts & (ts - 1)) == 0 ? (hash & (uint32_t)(ts - 1)) : hash % (uint32_t)ts;
    for (MvFileMapNode* e = map->table[bucket]; e != NULL; e = e->next_in_bucket) {
        /* Hash and length are compared first, so memcmp runs only on likely matches and reads
           exactly len bytes of both keys. */
        if (e->key->hashval == hash && e->key->str.len == len && memcmp(e->key->str.ptr, key, (size_t)len) == 0) {
            return e;
        }
    }
    return NULL;
}

/* Adds key (text of len bytes) to a map node and answers its value node, cleared. */
static MvFileNode* icvMapAdd(icvParser* ps, MvFileNode* node, const char* key, size_t len)
{
    if (!icvMakeMap(ps, node)) {
        return NULL;
    }
    char* k = icvStoreText(ps, key, len);
    if (k == NULL) {
        return NULL;
    }
    int32_t klen = 0;
    uint32_t hash = icvKeyHash(k, &klen);
    /* icvKeyHash stops at the first zero byte, so a shorter count shows that one is embedded, for
       instance by "\x00" in a quoted key. Such a key could not be found by a C string lookup. */
    if ((size_t)klen != len) {
        icvParseError(ps, "Key with a zero byte");
        return NULL;
    }
    MvFileNodeHash* map = node->data.map;
    /* Keys within a map are unique; a repeated one fails the parse instead of replacing or hiding
       the earlier value. */
    if (icvMapFind(map, k, klen, hash) != NULL) {
        icvParseError(ps, "Duplicated key");
        return NULL;
    }
    MvStringHashNode* kn = (MvStringHashNode*)icvMemStorageAllocStruct(ps->fs->memstorage, sizeof *kn);
    MvSetElem* elem = NULL;
    if (kn == NULL || MvSetAdd(&map->set, NULL, &elem) < 0 || elem == NULL) {
        icvParseError(ps, "Out of memory");
        return NULL;
    }
    kn->hashval = hash;
    kn->str.len = klen;
    kn->str.ptr = k;
    kn->next = NULL;
    MvFileMapNode* e = (MvFileMapNode*)(void*)elem;
    /* The value must be cleared because icvMakeSeq and icvMakeMap read its tag before they write
       it. */
    memset(&e->value, 0, sizeof e->value);
    e->key = kn;
    uint32_t bucket = hash & (uint32_t)(map->table_size - 1);
    /* The entry goes to the head of its bucket chain. Order within a chain does not matter since
       keys are unique. */
    e->next_in_bucket = map->table[bucket];
    map->table[bucket] = e;
    return &e->value;
}

static MvFileNode* icvSeqAdd(icvParser* ps, MvFileNode* node)
{
    if (!icvMakeSeq(ps, node)) {
        return NULL;
    }
    /* A cleared node is pushed first and the caller then fills it in place through the returned
       pointer. */
    MvFileNode blank;
    memset(&blank, 0, sizeof blank);
    MvSeq* seq = node->data.seq;
    if (seq->total >= (1 << 28)) {
        icvParseError(ps, "Too many elements");
        return NULL;
    }
    MvSeqPush(seq, &blank);
    /* The push is checked through the process-wide error status. An error still pending from
       before the parse would therefore also be taken as a failure here. */
    if (MvGetErrStatus() < 0) {
        icvParseError(ps, "Out of memory");
        return NULL;
    }
    MvSeqReader r;
    MvStartReadSeq(seq, &r);
    /* The reader serves only to turn the index of the last element into its address. */
    MvSetSeqReaderPos(&r, seq->total - 1, 0);
    return (MvFileNode*)(void*)r.ptr;
}

static MvTypeInfo* icvFindType(const char* name, size_t len)
{
    for (MvTypeInfo* t = MvFirstType(); t != NULL; t = t->next) {
        /* The length is compared first because the name is a piece of the document without a
           terminator. An unknown type gives NULL, which icvApplyTag accepts. */
        if (strlen(t->type_name) == len && memcmp(t->type_name, name, len) == 0) {
            return t;
        }
    }
    return NULL;
}

/* Gives a node the kind of a scalar text: integer, real or string. */
static void icvSetScalar(icvParser* ps, MvFileNode* node, const char* text, size_t len, int quoted)
{
    int32_t userFlag = node->tag & MV_NODE_USER;
    (void)userFlag;
    /* Quoted text skips the number tests, so "12" in quotes stays a string. The limit of 63
       characters leaves room in buf for the terminator that strtoll and strtod need. */
    if (!quoted && len > 0 && len < 64) {
        char buf[64];
        memcpy(buf, text, len);
        buf[len] = '\0';
        const char* s = buf;
        if (strcmp(s, ".Inf") == 0 || strcmp(s, ".inf") == 0 || strcmp(s, "+.Inf") == 0) {
            node->tag = MV_NODE_REAL;
            node->data.f = INFINITY;
            return;
        }
        if (strcmp(s, "-.Inf") == 0 || strcmp(s, "-.inf") == 0) {
            node->tag = MV_NODE_REAL;
            node->data.f = -INFINITY;
            return;
        }
        if (strcmp(s, ".Nan") == 0 || strcmp(s, ".nan") == 0 || strcmp(s, ".NaN") == 0) {
            node->tag = MV_NODE_REAL;
            node->data.f = NAN;
            return;
        }
        const char* q = s + (s[0] == '-' || s[0] == '+');
        /* A number needs a digit, or a point and a digit, after at most one sign. This keeps words
           that strtod would accept, such as inf or nan, as strings. */
        if (isdigit((unsigned char)q[0]) || (q[0] == '.' && isdigit((unsigned char)q[1]))) {
            char* endp = NULL;
            errno = 0;
            long long v = strtoll(s, &endp, 10);
            /* The whole text must be consumed and fit 32 bits. So 12 is an integer, while
               3000000000 falls through to strtod and becomes a real, as does 1.5. */
            if (*endp == '\0' && errno == 0 && v >= INT32_MIN && v <= INT32_MAX) {
                node->tag = MV_NODE_INT;
                node->data.i = (int32_t)v;
                return;
            }
            double d = strtod(s, &endp);
            /* Trailing characters rule out a real as well, so 12abc ends up as a string. */
            if (*endp == '\0') {
                node->tag = MV_NODE_REAL;
                node->data.f = d;
                return;
            }
        }
    }
    /* Reached by quoted text and by whatever is not a number. The length is stored apart from the
       terminator, so zero bytes from escapes still count. */
    char* str = icvStoreText(ps, text, len);
    if (str == NULL) {
        return;
    }
    node->tag = MV_NODE_STRING;
    node->data.str.len = (int32_t)len;
    node->data.str.ptr = str;
}

/* ---------------------------------------------------------------- YAML */

static int icvAtEnd(const icvParser* ps)
{
    return ps->p >= ps->end;
}

static int32_t icvColumn(const icvParser* ps)
{
    const char* q = ps->p;
    /* The column is zero-based and counts bytes since the last line end, so a tab counts as one. */
    while (q > ps->begin && q[-1] != '\n') {
        q--;
    }
    return (int32_t)(ps->p - q);
}

/* Whether only blanks precede the position on its line (a nested block ended there). */
static int icvAtLineStart(const icvParser* ps)
{
    const char* q = ps->p;
    while (q > ps->begin && q[-1] == ' ') {
        q--;
    }
    return q == ps->begin || q[-1] == '\n';
}

/* Skips blanks and comments; with lines, also line ends and blank lines. */
static void icvYmlSkip(icvParser* ps, int lines)
{
    while (!icvAtEnd(ps)) {
        char c = *ps->p;
        if (c == ' ' || c == '\t' || c == '\r') {
            /* A '#' opens a comment only at the start of the text or after white space, so a#b
               remains one scalar. The line end after a comment is left for the '\n' case, which
               takes it only when lines is set. */
            ps->p++;
        } else if (c == '#' && (ps->p == ps->begin || isspace((unsigned char)ps->p[-1]))) {
            while (!icvAtEnd(ps) && *ps->p != '\n') {
                ps->p++;
            }
        } else if (c == '\n' && lines) {
            ps->p++;
        } else {
            break;
        }
    }
}

static int icvIsEol(const icvParser* ps)
{
    /* Tests without moving the position. A carriage return counts as the end, so lines ending in
       "\r\n" work, and so does a comment that follows white space. */
    return icvAtEnd(ps) || *ps->p == '\n' || *ps->p == '\r' ||
           (*ps->p == '#' && ps->p > ps->begin && isspace((unsigned char)ps->p[-1]));
}

/* A double-quoted scalar with escapes; the result is stored in the node. */
static void icvYmlQuoted(icvParser* ps, MvFileNode* node, int asKey, char* keyBuf, size_t* keyLen)
{
    /* Steps over the opening quote the caller is standing on. With asKey the text goes to keyBuf,
       which must hold 255 bytes and gets no terminator, and node is not used. */
    ps->p++;
    /* One buffer of the maximum length avoids regrowing. From here on the loop leaves by break and
       not by return, so the buffer is freed on each path. */
    char* tmp = (char*)MvAllocDeb(ICV_MAX_STRING + 8, __FILE__, __LINE__);
    if (tmp == NULL) {
        icvParseError(ps, "Out of memory");
        return;
    }
    size_t n = 0;
    while (1) {
        /* A string must close on the line it began on. */
        if (icvAtEnd(ps) || *ps->p == '\n') {
            icvParseError(ps, "Unterminated string");
            break;
        }
        char c = *ps->p++;
        if (c == '"') {
            break;
        }
        if (c == '\\') {
            if (icvAtEnd(ps)) {
                icvParseError(ps, "Unterminated string");
                break;
            }
            char e = *ps->p++;
            if (e == 'n') {
                c = '\n';
            } else if (e == 't') {
                /* Both digits must lie inside the text before they are read. "\x41" gives the
                   letter A, while "\x4" followed by a non-digit falls through to the invalid
                   escape error. */
                c = '\t';
            } else if (e == 'x' && ps->end - ps->p >= 2 && isxdigit((unsigned char)ps->p[0]) &&
                       isxdigit((unsigned char)ps->p[1])) {
                char hex[3] = {ps->p[0], ps->p[1], 0};
                c = (char)strtol(hex, NULL, 16);
                ps->p += 2;
            } else if (e == '"' || e == '\\' || e == '/') {
                c = e;
            } else {
                icvParseError(ps, "Invalid escape sequence");
                break;
            }
        }
        if (n >= ICV_MAX_STRING) {
            icvParseError(ps, "Too long string");
            break;
        }
        tmp[n++] = c;
    }
    /* The loop also ends by break on errors, so the flag decides whether the text is used. */
    if (!ps->failed) {
        if (asKey) {
            if (n > 255) {
                icvParseError(ps, "Too long key");
            } else {
                memcpy(keyBuf, tmp, n);
                *keyLen = n;
            }
        } else {
            /* The last argument marks the text as quoted, so digits in it are not turned into a
               number. */
            icvSetScalar(ps, node, tmp, n, 1);
        }
    }
    MvFreeDeb(tmp, __FILE__, __LINE__);
}

static void icvYmlFlow(icvParser* ps, MvFileNode* node);

/* Optional tag "!name" in front of a value. */
static MvTypeInfo* icvYmlTag(icvParser* ps, int* hasTag)
{
    *hasTag = 0;
    if (icvAtEnd(ps) || *ps->p != '!') {
        return NULL;
    }
    /* The name ends at white space or at flow punctuation, so "!t{a: 1}" gives the tag t and
       leaves the brace for the value. hasTag is set even when the type is unknown. */
    const char* s = ++ps->p;
    while (!icvAtEnd(ps) && !isspace((unsigned char)*ps->p) && *ps->p != ',' && *ps->p != ']' &&
           *ps->p != '}' && *ps->p != '[' && *ps->p != '{') {
        ps->p++;
    }
    *hasTag = 1;
    return icvFindType(s, (size_t)(ps->p - s));
}

static void icvApplyTag(MvFileNode* node, int hasTag, MvTypeInfo* info)
{
    /* Runs after the value has been parsed because only a map can become a user object. A tag on a
       scalar or sequence has no effect, and a map with an unknown type stays a plain map that
       MvRead refuses. */
    if (hasTag && info != NULL && MV_NODE_TYPE(node->tag) == MV_NODE_MAP) {
        node->tag |= MV_NODE_USER;
        node->info = info;
    }
}

/* A scalar or flow collection inside a flow collection. */
static void icvYmlFlowItem(icvParser* ps, MvFileNode* node)
{
    /* Line ends are skipped as well, because a flow collection may spread over several lines
       whatever their indentation. */
    icvYmlSkip(ps, 1);
    int hasTag;
    MvTypeInfo* info = icvYmlTag(ps, &hasTag);
    icvYmlSkip(ps, 1);
    if (icvAtEnd(ps)) {
        icvParseError(ps, "Unexpected end of document");
        return;
    }
    if (*ps->p == '[' || *ps->p == '{') {
        icvYmlFlow(ps, node);
    } else if (*ps->p == '"') {
        icvYmlQuoted(ps, node, 0, NULL, NULL);
    } else {
        const char* s = ps->p;
        /* A plain scalar inside a flow collection ends at a comma, at either closing bracket or at
           the line end. Blanks before that are trimmed below. */
        while (!icvAtEnd(ps) && *ps->p != ',' && *ps->p != ']' && *ps->p != '}' && *ps->p != '\n') {
            ps->p++;
        }
        const char* e = ps->p;
        while (e > s && isspace((unsigned char)e[-1])) {
            e--;
        }
        /* An empty item is an error: both "[1,,2]" and the trailing comma in "[1, ]" end here. */
        if (e == s) {
            icvParseError(ps, "Missing value");
            return;
        }
        icvSetScalar(ps, node, s, (size_t)(e - s), 0);
    }
    icvApplyTag(node, hasTag, info);
}

static int icvYmlKey(icvParser* ps, char* key, size_t* len, int flow)
{
    if (!icvAtEnd(ps) && *ps->p == '"') {
        /* Leaves through the common check below, since icvYmlQuoted reports a failure only in the
           failed flag. */
        icvYmlQuoted(ps, NULL, 1, key, len);
    } else {
        const char* s = ps->p;
        /* Inside a flow map the key also stops at the punctuation, so "{a, b: 1}" is reported as a
           missing colon instead of yielding the key "a, b". */
        while (!icvAtEnd(ps) && *ps->p != ':' && *ps->p != '\n' &&
               !(flow && (*ps->p == ',' || *ps->p == '}' || *ps->p == ']'))) {
            ps->p++;
        }
        const char* e = ps->p;
        while (e > s && isspace((unsigned char)e[-1])) {
            e--;
        }
        /* The limit of 255 bytes matches the callers' 256-byte buffers. The key is returned by
           length, without a terminator. */
        if (e == s || e - s > 255) {
            icvParseError(ps, "Invalid key");
            return 0;
        }
        memcpy(key, s, (size_t)(e - s));
        *len = (size_t)(e - s);
    }
    if (ps->failed) {
        return 0;
    }
    /* In a flow map the colon may stand on a later line; in a block map it must be on the line of
       its key. */
    icvYmlSkip(ps, flow);
    if (icvAtEnd(ps) || *ps->p != ':') {
        icvParseError(ps, "Missing ':' after a key");
        return 0;
    }
    ps->p++;
    return 1;
}

static void icvYmlFlow(icvParser* ps, MvFileNode* node)
{
    /* The caller must be standing on '[' or '{', which decides the kind of collection and its
       closing bracket. */
    if (!icvEnter(ps)) {
        return;
    }
    int isSeq = *ps->p == '[';
    char close = isSeq ? ']' : '}';
    ps->p++;
    if (isSeq ? !icvMakeSeq(ps, node) : !icvMakeMap(ps, node)) {
        return;
    }
    icvYmlSkip(ps, 1);
    /* Empty collections are settled here because the loop below requires an item on each round. */
    if (!icvAtEnd(ps) && *ps->p == close) {
        ps->p++;
        ps->depth--;
        return;
    }
    while (!ps->failed) {
        MvFileNode* item;
        icvYmlSkip(ps, 1);
        if (isSeq) {
            item = icvSeqAdd(ps, node);
        } else {
            char key[256];
            size_t klen = 0;
            if (!icvYmlKey(ps, key, &klen, 1)) {
                return;
            }
            item = icvMapAdd(ps, node, key, klen);
        }
        if (item == NULL) {
            return;
        }
        /* Fills the item in place. It may recurse into icvYmlFlow, which is why nesting was
           counted on entry. */
        icvYmlFlowItem(ps, item);
        icvYmlSkip(ps, 1);
        if (icvAtEnd(ps)) {
            icvParseError(ps, "Unterminated flow collection");
            return;
        }
        if (*ps->p == ',') {
            ps->p++;
            continue;
        }
        if (*ps->p == close) {
            ps->p++;
            break;
        }
        icvParseError(ps, "Expected ',' or the end of a flow collection");
    }
    /* Lowering the count here makes the limit apply to nesting and not to the number of
       collections in a document. */
    ps->depth--;
}

static void icvYmlBlock(icvParser* ps, MvFileNode* node, int32_t col);

/* Whether the line at the position holds "key:" (a block map entry). */
static int icvYmlLineIsMapEntry(const icvParser* ps)
{
    /* Looks ahead on a copy of the position, so the caller can still choose how to parse the line. */
    const char* q = ps->p;
    if (q < ps->end && *q == '"') {
        /* A quoted key is stepped over first, so a colon inside the quotes is not taken for the
           separator. An escaped character is skipped so that \" does not end the key. */
        for (q++; q < ps->end && *q != '\n' && *q != '"'; q++) {
            if (*q == '\\') {
                q++;
            }
        }
        q++;
    }
    for (; q < ps->end && *q != '\n'; q++) {
        /* The colon must be followed by a space or the end of the line or text: "a: b" is a map
           entry but "a:b" is a scalar. */
        if (*q == ':' && (q + 1 >= ps->end || q[1] == ' ' || q[1] == '\n' || q[1] == '\r')) {
            return 1;
        }
        /* A bracket or '#' before any such colon means the line is not a block map entry. */
        if (*q == '[' || *q == '{' || *q == '#') {
            return 0;
        }
    }
    return 0;
}

static int icvYmlIsSeqEntry(const icvParser* ps)
{
    /* The dash needs a space or a line end after it, so -5 is a number and "---" is not an entry. */
    return !icvAtEnd(ps) && *ps->p == '-' &&
           (ps->p + 1 >= ps->end || ps->p[1] == ' ' || ps->p[1] == '\n' || ps->p[1] == '\r');
}

/* The value after "key:" or "- ", whose entry starts at column col. */
static void icvYmlValue(icvParser* ps, MvFileNode* node, int32_t col, int inMap)
{
    icvYmlSkip(ps, 0);
    int hasTag;
    MvTypeInfo* info = icvYmlTag(ps, &hasTag);
    icvYmlSkip(ps, 0);
    if (icvIsEol(ps)) {
        icvYmlSkip(ps, 1);
        /* With nothing left on the line, the indentation of the next text decides. At the end of
           the document -1 is never greater than col, so the node stays empty. */
        int32_t c = icvAtEnd(ps) ? -1 : icvColumn(ps);
        /* Deeper text is a nested block. A map value may also be a sequence whose dashes line up
           with the key, as in "k:" followed by "- 1" in the same column. */
        if (c > col || (inMap && c == col && icvYmlIsSeqEntry(ps))) {
            icvYmlBlock(ps, node, c);
        }
    } else if (*ps->p == '[' || *ps->p == '{') {
        icvYmlFlow(ps, node);
    } else if (*ps->p == '"') {
        icvYmlQuoted(ps, node, 0, NULL, NULL);
    } else if (icvYmlIsSeqEntry(ps) || icvYmlLineIsMapEntry(ps)) {
        /* A block may begin on the line of its parent entry. In "- a: 1" the map starts at column
           2, and a following line with b: 2 indented by two spaces belongs to the same map. */
        icvYmlBlock(ps, node, icvColumn(ps));
    } else {
        const char* s = ps->p;
        /* Outside flow collections, commas and brackets within a plain scalar are part of its
           text; only a line end or a comment stops it. */
        while (!icvIsEol(ps)) {
            ps->p++;
        }
        const char* e = ps->p;
        while (e > s && isspace((unsigned char)e[-1])) {
            e--;
        }
        icvSetScalar(ps, node, s, (size_t)(e - s), 0);
    }
    icvApplyTag(node, hasTag, info);
}

/* A block sequence or map whose entries start at column col (the position is on the first). */
static void icvYmlBlock(icvParser* ps, MvFileNode* node, int32_t col)
{
    if (!icvEnter(ps)) {
        return;
    }
    /* The first entry fixes the kind of the block for its whole length. */
    int isSeq = icvYmlIsSeqEntry(ps);
    if (isSeq ? !icvMakeSeq(ps, node) : !icvMakeMap(ps, node)) {
        return;
    }
    while (!ps->failed) {
        MvFileNode* item;
        if (isSeq) {
            if (!icvYmlIsSeqEntry(ps)) {
                icvParseError(ps, "Expected a sequence entry");
                return;
            }
            ps->p++;
            item = icvSeqAdd(ps, node);
        } else {
            char key[256];
            size_t klen = 0;
            /* icvYmlKey may already have reported a more exact error; the message below then has
               no effect. */
            if (icvYmlIsSeqEntry(ps) || !icvYmlKey(ps, key, &klen, 0)) {
                icvParseError(ps, "Expected a map entry");
                return;
            }
            item = icvMapAdd(ps, node, key, klen);
        }
        if (item == NULL) {
            return;
        }
        /* The last argument lets only map entries take a sequence that starts in their own column. */
        icvYmlValue(ps, item, col, !isSeq);
        if (ps->failed) {
            return;
        }
        icvYmlSkip(ps, 0);
        /* A nested block stops on the first text of a following line, where only blanks precede
           the position. Text left on the same line as a finished value, as in "x" y, is an error. */
        if (!icvIsEol(ps) && !icvAtLineStart(ps)) {
            icvParseError(ps, "Unexpected text after a value");
            return;
        }
        icvYmlSkip(ps, 1);
        if (icvAtEnd(ps)) {
            break;
        }
        int32_t c = icvColumn(ps);
        /* Shallower text belongs to an enclosing block, which finds the position unmoved and makes
           its own comparison with its column. */
        if (c < col) {
            break;
        }
        /* Deeper text is wrong here because the value has ended: "a: 1" followed by an indented
           "b: 2" fails. */
        if (c > col) {
            icvParseError(ps, "Bad indentation");
            return;
        }
        if (!isSeq && icvYmlIsSeqEntry(ps)) {
            break; /* a sequence that was the value of the previous key ended */
        }
        /* Ends a sequence that shares its column with the keys around it: in "k:", "- 1", "m: 3"
           the key m returns control to the map. */
        if (isSeq && !icvYmlIsSeqEntry(ps)) {
            break;
        }
        /* Document markers end the block, so that "---" or "..." is not read as a key. */
        if (ps->end - ps->p >= 3 && (memcmp(ps->p, "...", 3) == 0 || memcmp(ps->p, "---", 3) == 0)) {
            break;
        }
    }
    ps->depth--;
}

static void icvParseYaml(icvParser* ps, MvFileNode* root)
{
    /* directives and the document start */
    for (;;) {
        icvYmlSkip(ps, 1);
        /* A directive line is skipped whole, then the loop looks again, so several may precede the
           document. */
        if (!icvAtEnd(ps) && *ps->p == '%') {
            while (!icvAtEnd(ps) && *ps->p != '\n') {
                ps->p++;
            }
            continue;
        }
        /* The start marker is optional, and once it has been taken no further directives are
           accepted. */
        if (ps->end - ps->p >= 3 && memcmp(ps->p, "---", 3) == 0) {
            ps->p += 3;
        }
        break;
    }
    /* The column -1 lies left of any real one, so a root block starting at column 0 counts as
       nested. An empty document leaves the root without a value. */
    icvYmlValue(ps, root, -1, 0);
    if (ps->failed) {
        return;
    }
    icvYmlSkip(ps, 1);
    if (ps->end - ps->p >= 3 && memcmp(ps->p, "...", 3) == 0) {
        ps->p += 3;
        icvYmlSkip(ps, 1);
    }
    /* One document per text: whatever follows the optional end marker, apart from blanks and
       comments, is an error. */
    if (!icvAtEnd(ps)) {
        icvParseError(ps, "Unexpected text at the end of the document");
    }
}

/* ---------------------------------------------------------------- XML */

static void icvXmlSkipSpace(icvParser* ps)
{
    while (!icvAtEnd(ps) && isspace((unsigned char)*ps->p)) {
        ps->p++;
    }
}

static int icvStartsWith(const icvParser* ps, const char* s)
{
    size_t n = strlen(s);
    /* The remaining length is compared first, so a short rest never makes memcmp read past the
       end. */
    return (size_t)(ps->end - ps->p) >= n && memcmp(ps->p, s, n) == 0;
}

/* Skips comments and processing instructions; 0 on an unterminated one. */
static int icvXmlSkipMisc(icvParser* ps)
{
    for (;;) {
        /* White space is skipped on each round, so after a success the position is on significant
           text or at the end. */
        icvXmlSkipSpace(ps);
        const char* close = NULL;
        if (icvStartsWith(ps, "<!--")) {
            close = "-->";
        } else if (icvStartsWith(ps, "<?")) {
            close = "?>";
        } else {
            return 1;
        }
        size_t cl = strlen(close);
        /* Only two characters are skipped, which suits both openings; the search for the closing
           mark starts right behind them. */
        ps->p += 2;
        while (!icvStartsWith(ps, close)) {
            if (icvAtEnd(ps)) {
                icvParseError(ps, "Unterminated comment");
                return 0;
            }
            ps->p++;
        }
        ps->p += cl;
    }
}

static size_t icvXmlName(icvParser* ps)
{
    const char* s = ps->p;
    while (!icvAtEnd(ps) && (isalnum((unsigned char)*ps->p) || *ps->p == '_' || *ps->p == '-' ||
                             *ps->p == ':' || *ps->p == '.')) {
        ps->p++;
    }
    size_t n = (size_t)(ps->p - s);
    /* The empty case is tested first so that *s is not read at the end of the text. A name may
       hold digits, '-', ':' and '.', but has to begin with a letter or '_'. */
    if (n == 0 || n > 255 || !(isalpha((unsigned char)*s) || *s == '_')) {
        icvParseError(ps, "Invalid element name");
        return 0;
    }
    return n;
}

/* Decodes entities (and, inside quotes, backslash escapes: "\n", "\xHH", else the character
 * itself) of [s, e) into out. */
static size_t icvXmlDecode(icvParser* ps, const char* s, const char* e, char* out, int quoted)
{
    size_t n = 0;
    /* Each round consumes at least one byte and writes exactly one, so out never needs more room
       than the input; "&lt;" shrinks from four bytes to one. */
    while (s < e && !ps->failed) {
        char c = *s++;
        if (c == '&') {
            /* The names include their semicolon, so "&lt" without it is unknown. Numeric
               references are not in the table and are reported as unknown too. */
            static const struct { const char* name; char c; } ent[] = {
                {"lt;", '<'}, {"gt;", '>'}, {"amp;", '&'}, {"quot;", '"'}, {"apos;", '\''}};
            int found = 0;
            for (size_t k = 0; k < sizeof ent / sizeof ent[0]; k++) {
                size_t l = strlen(ent[k].name);
                if ((size_t)(e - s) >= l && memcmp(s, ent[k].name, l) == 0) {
                    c = ent[k].c;
                    s += l;
                    found = 1;
                    break;
                }
            }
            if (!found) {
                icvParseError(ps, "Unknown entity");
                return 0;
            }
        } else if (c == '\\' && quoted) {
            if (s >= e) {
                icvParseError(ps, "Invalid escape sequence");
                return 0;
            }
            char x = *s++;
            /* Without two hex digits after it, the x is taken as itself, unlike in the YAML
               strings, where that is an error. */
            if (x == 'x' && e - s >= 2 && isxdigit((unsigned char)s[0]) &&
                isxdigit((unsigned char)s[1])) {
                /* a byte the writer could not put raw into the document */
                char hex[3] = {s[0], s[1], 0};
                x = (char)strtol(hex, NULL, 16);
                s += 2;
            } else if (x == 'n') {
                x = '\n';
            }
            c = x;
        }
        out[n++] = c;
    }
    return n;
}

static void icvXmlElement(icvParser* ps, MvFileNode* node, const char* name, size_t nameLen);

/* A text token of element content: a quoted string or a blank-free scalar. */
static void icvXmlToken(icvParser* ps, MvFileNode* item)
{
    const char* s = ps->p;
    int quoted = *s == '"';
    if (quoted) {
        ps->p++;
        /* A raw '<' ends the scan and makes the string unterminated; text has to write it as an
           entity. The character after a backslash is skipped so that \" does not close the string. */
        while (!icvAtEnd(ps) && *ps->p != '"' && *ps->p != '<') {
            if (*ps->p == '\\' && ps->p + 1 < ps->end) {
                ps->p++;
            }
            ps->p++;
        }
        if (icvAtEnd(ps) || *ps->p != '"') {
            icvParseError(ps, "Unterminated string");
            return;
        }
        s++;
    } else {
        /* White space separates unquoted tokens, so "1 2 3" in an element is read as three of them
           by repeated calls. */
        while (!icvAtEnd(ps) && !isspace((unsigned char)*ps->p) && *ps->p != '<') {
            ps->p++;
        }
    }
    size_t raw = (size_t)(ps->p - s);
    /* The limit applies to the text before decoding, and as decoding never lengthens it, the
       result also fits icvStoreText. */
    if (raw > ICV_MAX_STRING) {
        icvParseError(ps, "Too long string");
        return;
    }
    char* tmp = (char*)MvAllocDeb(raw + 1, __FILE__, __LINE__);
    if (tmp == NULL) {
        icvParseError(ps, "Out of memory");
        return;
    }
    size_t n = icvXmlDecode(ps, s, ps->p, tmp, quoted);
    if (!ps->failed) {
        /* The quoted flag keeps digits in quotes a string, while a bare token may become a number. */
        icvSetScalar(ps, item, tmp, n, quoted);
    }
    MvFreeDeb(tmp, __FILE__, __LINE__);
    /* The closing quote is still ahead because the scan stopped on it, and decoding needed it as
       the end of the raw text. */
    if (quoted) {
        ps->p++;
    }
}

/* Content of an element up to its closing tag. Child elements named "_" make a sequence,
 * others a map; text tokens are sequence elements, and a lone token is a scalar. */
static void icvXmlContent(icvParser* ps, MvFileNode* node, const char* name, size_t nameLen)
{
    /* tokens counts text values and children counts elements. The first token waits in single
       until it is clear whether more follows: "5" makes the node an integer, while "5 6" makes it
       a sequence of two. */
    int32_t tokens = 0;
    int32_t children = 0;
    MvFileNode single;
    memset(&single, 0, sizeof single);
    while (!ps->failed) {
        if (!icvXmlSkipMisc(ps)) {
            return;
        }
        if (icvAtEnd(ps)) {
            icvParseError(ps, "Unterminated element");
            return;
        }
        if (icvStartsWith(ps, "</")) {
            ps->p += 2;
            const char* s = ps->p;
            size_t n = icvXmlName(ps);
            if (ps->failed) {
                return;
            }
            icvXmlSkipSpace(ps);
            /* The length check comes first, so memcmp compares names of equal length. Blanks are
               allowed between the name and '>'. */
            if (n != nameLen || memcmp(s, name, n) != 0 || icvAtEnd(ps) || *ps->p != '>') {
                icvParseError(ps, "Mismatched closing tag");
                return;
            }
            ps->p++;
            break;
        }
        if (*ps->p == '<') {
            ps->p++;
            const char* s = ps->p;
            size_t n = icvXmlName(ps);
            if (ps->failed) {
                return;
            }
            int isItem = n == 1 && *s == '_';
            MvFileNode* child;
            /* Text makes the content a sequence, so from then on only "_" elements may join it. */
            if (tokens > 0 && !isItem) {
                icvParseError(ps, "Named element among sequence values");
                return;
            }
            if (tokens == 1 && children == 0) {
                /* the lone token was kept aside in case it stayed alone */
                MvFileNode* first = icvSeqAdd(ps, node);
                if (first == NULL) {
                    return;
                }
                *first = single;
            }
            if (isItem) {
                /* The kind set by the first child holds for the whole element; mixing "_" with
                   named children is an error in either order. */
                if (MV_NODE_TYPE(node->tag) == MV_NODE_MAP) {
                    icvParseError(ps, "Sequence element inside a map");
                    return;
                }
                child = icvSeqAdd(ps, node);
            } else {
                if (MV_NODE_TYPE(node->tag) == MV_NODE_SEQ) {
                    icvParseError(ps, "Named element inside a sequence");
                    return;
                }
                child = icvMapAdd(ps, node, s, n);
            }
            if (child == NULL) {
                return;
            }
            children++;
            /* The name is passed on as a pointer into the document text, where it stays valid for
               comparison with the child's closing tag. */
            icvXmlElement(ps, child, s, n);
            continue;
        }
        if (MV_NODE_TYPE(node->tag) == MV_NODE_MAP) {
            icvParseError(ps, "Text inside a map");
            return;
        }
        MvFileNode* item;
        if (tokens == 0 && children == 0) {
            item = &single;
        } else {
            /* The waiting token is pushed before the second one, which keeps document order. */
            if (tokens == 1 && children == 0) {
                MvFileNode* first = icvSeqAdd(ps, node);
                if (first == NULL) {
                    return;
                }
                *first = single;
            }
            item = icvSeqAdd(ps, node);
            if (item == NULL) {
                return;
            }
        }
        icvXmlToken(ps, item);
        tokens++;
    }
    if (!ps->failed && tokens == 1 && children == 0) {
        /* Copying single over the node would lose its user flag and type, so both are saved and
           put back. */
        int32_t user = node->tag & MV_NODE_USER;
        MvTypeInfo* info = node->info;
        *node = single;
        node->tag |= user;
        node->info = info;
    }
}

/* The rest of an element after its name: attributes, then content. */
static void icvXmlElement(icvParser* ps, MvFileNode* node, const char* name, size_t nameLen)
{
    /* The depth is counted for each element, including scalar ones, since each costs a level of
       recursion. */
    if (!icvEnter(ps)) {
        return;
    }
    MvTypeInfo* info = NULL;
    int hasType = 0;
    for (;;) {
        icvXmlSkipSpace(ps);
        if (icvAtEnd(ps)) {
            icvParseError(ps, "Unterminated tag");
            return;
        }
        if (*ps->p == '>' || icvStartsWith(ps, "/>")) {
            break;
        }
        const char* an = ps->p;
        size_t al = icvXmlName(ps);
        if (ps->failed) {
            return;
        }
        icvXmlSkipSpace(ps);
        if (icvAtEnd(ps) || *ps->p != '=') {
            icvParseError(ps, "Invalid attribute");
            return;
        }
        ps->p++;
        icvXmlSkipSpace(ps);
        if (icvAtEnd(ps) || (*ps->p != '"' && *ps->p != '\'')) {
            icvParseError(ps, "Invalid attribute");
            return;
        }
        char q = *ps->p++;
        const char* vs = ps->p;
        /* The value ends at the same kind of quote that opened it, so the other kind may appear
           inside. */
        while (!icvAtEnd(ps) && *ps->p != q) {
            ps->p++;
        }
        if (icvAtEnd(ps)) {
            icvParseError(ps, "Invalid attribute");
            return;
        }
        /* Other attributes are checked for form and then ignored. The type name is matched as
           written, without decoding entities. */
        if (al == 7 && memcmp(an, "type_id", 7) == 0) {
            info = icvFindType(vs, (size_t)(ps->p - vs));
            hasType = 1;
        }
        ps->p++;
    }
    /* The loop above left on '>' or "/>", so a slash here means an element without content. */
    if (*ps->p == '/') {
        ps->p += 2;
    } else {
        ps->p++;
        icvXmlContent(ps, node, name, nameLen);
    }
    /* An element with a type but no content becomes an empty map, because icvApplyTag marks only
       maps as user objects. */
    if (!ps->failed && hasType && MV_NODE_TYPE(node->tag) == MV_NODE_NONE) {
        icvMakeMap(ps, node);
    }
    icvApplyTag(node, hasType, info);
    ps->depth--;
}

static void icvParseXml(icvParser* ps, MvFileNode* root)
{
    if (!icvXmlSkipMisc(ps)) {
        return;
    }
    if (icvAtEnd(ps) || *ps->p != '<') {
        icvParseError(ps, "Missing root element");
        return;
    }
    ps->p++;
    const char* s = ps->p;
    size_t n = icvXmlName(ps);
    if (ps->failed) {
        return;
    }
    icvXmlElement(ps, root, s, n);
    /* An empty root counts as an empty map and passes the test below, while a root holding only
       text or "_" elements does not. */
    if (!ps->failed && MV_NODE_TYPE(root->tag) == MV_NODE_NONE) {
        icvMakeMap(ps, root);
    }
    if (!ps->failed && MV_NODE_TYPE(root->tag) != MV_NODE_MAP) {
        icvParseError(ps, "The root element must hold named elements");
    }
    /* After the root only white space, comments and processing instructions may follow. */
    if (!ps->failed && icvXmlSkipMisc(ps) && !icvAtEnd(ps)) {
        icvParseError(ps, "Unexpected text after the root element");
    }
}

void icvParseDocument(MvFileStorage* fs, const char* text, size_t len)
{
    icvParser ps = {fs, text, text, text + len, 0, 0};
    /* Ruling out zero bytes first means that unquoted scalars copied into buffers can be handled
       as C strings without hidden remainders. */
    if (memchr(text, '\0', len) != NULL) {
        icvParseError(&ps, "The document holds a zero byte");
        return;
    }
    const char* q = text;
    while (q < ps.end && isspace((unsigned char)*q)) {
        q++;
    }
    /* The format is told by the first character that is not white space; an empty text goes to the
       YAML parser. */
    fs->is_xml = q < ps.end && *q == '<';
    MvSeq* roots = icvNewNodeSeq(&ps);
    if (roots == NULL) {
        return;
    }
    MvFileNode root;
    memset(&root, 0, sizeof root);
    if (fs->is_xml) {
        icvParseXml(&ps, &root);
    } else {
        icvParseYaml(&ps, &root);
    }
    if (ps.failed) {
        return;
    }
    /* A document without a value gives an empty list of roots, which is a valid result in which
       lookups find nothing. */
    if (MV_NODE_TYPE(root.tag) != MV_NODE_NONE) {
        MvSeqPush(roots, &root);
    }
    /* fs->roots is set only at the very end, so a failed parse never exposes a partly built tree. */
    if (MvGetErrStatus() >= 0) {
        fs->roots = roots;
    }
}

/* ---------------------------------------------------------------- readers */

static int icvCheckRead(const MvFileStorage* fs, const char* name)
{
    /* The caller's function name is passed in so that the error names the public function. Null
       and a wrong signature give different codes. */
    if (fs == NULL) {
        MV_ERROR(MV_ERR_NULL_POINTER, name, icvBadStorage);
        return 0;
    }
    if (fs->signature != MV_STORAGE_MAGIC) {
        MV_ERROR(MV_ERR_BAD_ARG, name, icvBadStorage);
        return 0;
    }
    return 1;
}

static MvFileNode* icvNodeAt(MvSeq* seq, int32_t index)
{
    MvSeqReader r;
    MvStartReadSeq(seq, &r);
    /* The index is not checked here; callers keep it within 0 to total - 1. */
    MvSetSeqReaderPos(&r, index, 0);
    return (MvFileNode*)(void*)r.ptr;
}

MvFileNode* MvGetFileNodeByName(const MvFileStorage* fs, const MvFileNode* map, const char* name)
{
    static const char func[] = "MvGetFileNodeByName";
    /* A null storage gives NULL without an error, unlike in the other readers, which raise one
       through icvCheckRead. */
    if (fs == NULL) {
        return NULL;
    }
    if (!icvCheckRead(fs, func)) {
        return NULL;
    }
    if (name == NULL) {
        MV_ERROR(MV_ERR_NULL_POINTER, func, "Null element name");
        return NULL;
    }
    int32_t len = 0;
    uint32_t hash = icvKeyHash(name, &len);
    /* Without a map the roots are searched in order and the first match wins; with one, only that
       map is searched and nested maps are not entered. */
    int32_t candidates = map ? 1 : (fs->roots ? fs->roots->total : 0);
    for (int32_t k = 0; k < candidates; k++) {
        const MvFileNode* node = map ? map : icvNodeAt(fs->roots, k);
        int32_t kind = MV_NODE_TYPE(node->tag);
        if (kind != MV_NODE_MAP) {
            /* An empty sequence or a node without a value counts as a map without entries, so the
               name is just not found. Other kinds raise an error. */
            if (!((kind == MV_NODE_SEQ && node->data.seq->total == 0) || kind == MV_NODE_NONE)) {
                MV_ERROR(MV_ERR_UNSPECIFIED, func, "The node is neither a map nor an empty collection");
            }
            return NULL;
        }
        MvFileMapNode* e = icvMapFind(node->data.map, name, len, hash);
        if (e != NULL) {
            /* Points at the node inside the storage and not at a copy. */
            return &e->value;
        }
    }
    return NULL;
}

int32_t MvReadInt(const MvFileNode* node, int32_t default_value)
{
    if (node == NULL) {
        /* The default stands in only for a missing node. A node that exists but is not a number
           gives INT32_MAX. */
        return default_value;
    }
    switch (MV_NODE_TYPE(node->tag)) {
    case MV_NODE_INT: return node->data.i;
    case MV_NODE_REAL: return icvRoundToInt((float)node->data.f);
    default: return INT32_MAX;
    }
}

const char* MvReadString(const MvFileNode* node, const char* default_value)
{
    if (node == NULL) {
        return default_value;
    }
    /* A node of another kind gives NULL and not the default, so callers have to expect NULL even
       when they pass one. The text belongs to the storage. */
    return MV_NODE_TYPE(node->tag) == MV_NODE_STRING ? node->data.str.ptr : NULL;
}

int32_t icvFileNodeCount(const MvFileNode* node)
{
    if (node == NULL) {
        return 0;
    }
    /* Collections give their number of direct entries, and a scalar or string counts as one. */
    switch (MV_NODE_TYPE(node->tag)) {
    case MV_NODE_SEQ: return node->data.seq->total;
    case MV_NODE_MAP: return node->data.map->set.live_count;
    case MV_NODE_NONE: return 0;
    default: return 1;
    }
}

void MvStartReadRawData(const MvFileStorage* fs, const MvFileNode* node, MvSeqReader* reader)
{
    static const char func[] = "MvStartReadRawData";
    if (!icvCheckRead(fs, func)) {
        return;
    }
    if (node == NULL || reader == NULL) {
        MV_ERROR(MV_ERR_NULL_POINTER, func, "Null pointer to source file node or reader");
        return;
    }
    int32_t kind = MV_NODE_TYPE(node->tag);
    /* Clearing first means a node without a value leaves ptr and seq null, which
       MvReadRawDataSlice recognises as nothing to read. */
    memset(reader, 0, sizeof *reader);
    if (kind == MV_NODE_INT || kind == MV_NODE_REAL) {
        reader->header_size = (int32_t)sizeof *reader;
        /* A scalar is presented as a run of one node. seq stays null, and the slice reader uses
           that to tell it from a sequence. */
        reader->ptr = reader->block_min = (uint8_t*)(void*)node;
        reader->block_max = reader->ptr + 2 * sizeof(MvFileNode);
    } else if (kind == MV_NODE_SEQ) {
        MvStartReadSeq(node->data.seq, reader);
        if (MvGetErrStatus() < 0) {
            MV_ERROR(MV_ERR_INNER, func, icvInner);
        }
    } else if (kind != MV_NODE_NONE) {
        MV_ERROR(MV_ERR_BAD_ARG, func, "The file node should be a numerical scalar or a sequence");
    }
}

static int64_t icvSat(int64_t v, int64_t lo, int64_t hi)
{
    return v < lo ? lo : (v > hi ? hi : v);
}

void MvReadRawDataSlice(const MvFileStorage* fs, MvSeqReader* reader, int32_t count, void* dst,
                        const char* fmt)
{
    static const char func[] = "MvReadRawDataSlice";
    if (!icvCheckRead(fs, func)) {
        return;
    }
    if (reader == NULL || dst == NULL) {
        MV_ERROR(MV_ERR_NULL_POINTER, func, "Null pointer to reader or destination array");
        return;
    }
    /* count is in single values, not records, and a scalar reader can supply only one. */
    if (reader->seq == NULL && count != 1 && reader->ptr != NULL) {
        MV_ERROR(MV_ERR_BAD_SIZE, func, "The readed sequence is a scalar, thus len must be 1");
        return;
    }
    /* Each pair is a repeat count followed by a depth code; together the pairs describe one
       record. */
    int32_t pairs[MV_FS_MAX_FMT_PAIRS * 2];
    int32_t n = icvDecodeFormat(fmt, pairs);
    if (n < 0) {
        MV_ERROR(MV_ERR_INNER, func, icvInner);
        return;
    }
    if (n == 0 || count <= 0) {
        return;
    }
    /* A reader over a none node, or over fewer nodes than asked for, has nothing to give. */
    int32_t available = reader->seq ? reader->seq->total - MvGetSeqReaderPos(reader) : (reader->ptr ? 1 : 0);
    if (reader->ptr == NULL || count > available) {
        MV_ERROR(MV_ERR_BAD_SIZE, func, "The sequence holds fewer values than requested");
        return;
    }
    uint8_t* base = (uint8_t*)dst;
    size_t offset = 0;
    while (count > 0) {
        for (int32_t k = 0; k < n; k++) {
            int32_t depth = pairs[k * 2 + 1];
            size_t es = (size_t)icvDepthSize[depth];
            /* Rounds the offset up to a multiple of the element size: after one byte, a 4-byte
               value goes to (1 + 3) & ~3 = 4. The skipped bytes are left untouched. */
            offset = (offset + es - 1) & ~(es - 1);
            for (int32_t i = 0; i < pairs[k * 2]; i++, offset += es) {
                const MvFileNode* node = (const MvFileNode*)(void*)reader->ptr;
                uint8_t* d = base + offset;
                int64_t iv = 0;
                double dv = 0;
                int isInt = MV_NODE_TYPE(node->tag) == MV_NODE_INT;
                if (isInt) {
                    iv = node->data.i;
                    dv = (double)iv;
                } else if (MV_NODE_TYPE(node->tag) == MV_NODE_REAL) {
                    dv = node->data.f;
                    /* Rounds in the current floating-point mode; with the usual one 2.5 becomes 2.
                       NaN gives 0, and the range is limited before the cast because converting an
                       out-of-range double is undefined. */
                    double r = nearbyint(dv);
                    iv = isnan(r) ? 0 : (r > 2147483647.0 ? INT32_MAX : (r < -2147483648.0 ? INT32_MIN : (int64_t)r));
                } else {
                    /* Values before the offending node have already been stored in dst by then. */
                    MV_ERROR(MV_ERR_UNSPECIFIED, func, "The sequence element is not a numerical scalar");
                    return;
                }
                switch (depth) {
                /* Narrow types saturate instead of wrapping, so 300 is stored as 255 and -5 as 0. */
                case 0: *d = (uint8_t)icvSat(iv, 0, 255); break;
                case 1: *(int8_t*)d = (int8_t)icvSat(iv, -128, 127); break;
                case 2: { uint16_t v = (uint16_t)icvSat(iv, 0, 65535); memcpy(d, &v, 2); break; }
                case 3: { int16_t v = (int16_t)icvSat(iv, -32768, 32767); memcpy(d, &v, 2); break; }
                case 4: { int32_t v = (int32_t)iv; memcpy(d, &v, 4); break; }
                /* Floating-point targets take dv, so they keep the fraction and magnitude that iv
                   loses. */
                case 5: { float v = (float)dv; memcpy(d, &v, 4); break; }
                case 6: { memcpy(d, &dv, 8); break; }
                default: { int64_t v = (int32_t)iv; memcpy(d, &v, 8); break; }
                }
                if (reader->seq) {
                    /* A sequence is stored in blocks, so the macro also has to step from the end
                       of one to the next. */
                    MV_NEXT_SEQ_ELEM(sizeof(MvFileNode), *reader);
                } else {
                    reader->ptr += sizeof(MvFileNode);
                }
                if (--count == 0) {
                    /* The last value must fill the last field of a record. Reading four values
                       with a three-field format raises this error after all four were stored. */
                    if (k != n - 1 || i != pairs[k * 2] - 1) {
                        MV_ERROR(MV_ERR_BAD_SIZE, func, "The sequence slice does not fit an integer number of records");
                        return;
                    }
                    if (reader->seq == NULL) {
                        /* Undoes the step so the reader stands on its scalar again and can be used
                           for another read. */
                        reader->ptr -= sizeof(MvFileNode);
                    }
                    return;
                }
            }
        }
    }
}

void MvReadRawData(const MvFileStorage* fs, const MvFileNode* node, void* dst, const char* fmt)
{
    static const char func[] = "MvReadRawData";
    if (node == NULL || dst == NULL) {
        MV_ERROR(MV_ERR_NULL_POINTER, func, "Null pointers to source file node or destination array");
        return;
    }
    MvSeqReader reader;
    MvStartReadRawData(fs, node, &reader);
    /* Tests the process-wide status, so an error still pending from earlier also stops the read
       before dst is touched. */
    if (MvGetErrStatus() < 0) {
        return;
    }
    int32_t n = MV_NODE_TYPE(node->tag) == MV_NODE_SEQ ? node->data.seq->total : 1;
    if (MV_NODE_TYPE(node->tag) == MV_NODE_NONE) {
        /* A count of zero makes the slice reader return without writing, so a node without a value
           leaves dst unchanged. */
        n = 0;
    }
    MvReadRawDataSlice(fs, &reader, n, dst, fmt);
}

void* MvRead(MvFileStorage* fs, MvFileNode* node)
{
    static const char func[] = "MvRead";
    if (!icvCheckRead(fs, func)) {
        return NULL;
    }
    /* A null node is a quiet miss, which lets MvReadByName pass on the result of its lookup
       unchecked. */
    if (node == NULL) {
        return NULL;
    }
    /* The flag is set only when the document named a known type, so plain maps and unknown types
       end here. */
    if (!(node->tag & MV_NODE_USER) || node->info == NULL) {
        MV_ERROR(MV_ERR_UNSPECIFIED, func, "The node does not represent a user object (unknown type?)");
        return NULL;
    }
    void* obj = node->info->read(fs, node);
    if (MvGetErrStatus() < 0) {
        MV_ERROR(MV_ERR_INNER, func, icvInner);
    }
    /* The result of the type's read function is returned even after an error, so callers should
       look at the status as well as the pointer. */
    return obj;
}

void* MvReadByName(MvFileStorage* fs, const MvFileNode* map, const char* name)
{
    /* A name that is not found gives NULL without an error. A null storage does raise one, in
       MvRead. */
    return MvRead(fs, MvGetFileNodeByName(fs, map, name));
}
