/* File storage: data-type formats, the raw-data writer and the YAML and XML emitters.
 * Output is assembled line by line in one buffer and written with one call per line. */
#include "MvPersistence.h"

#include <ctype.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "MvAlloc.h"
#include "MvArray.h"
#include "MvError.h"

/* Writes nested maps, sequences, numbers and strings as YAML or XML text, and loads a file or text
   in memory for icvParseDocument. MvStartWriteStruct, MvEndWriteStruct, MvWriteInt and
   MvWriteString check the storage, clear write_failed and call through function pointers to an
   operation that picks the emitter by is_xml. struct_flags and struct_indent describe the
   innermost open structure, while levels keeps the enclosing ones, so starts and ends must pair
   up. Helpers record trouble in write_failed rather than return it; io_failed lasts until
   MvReleaseFileStorage, which closes open structures and writes the last line. */
static const char icvInner[] = "Inner function failed.";
static const char icvBadStorage[] = "Invalid pointer to file storage";
static const char icvKeyless[] =
    "An attempt to add element without a key to a map, or add element with key to sequence";
/* The position of a letter is its depth code, from 'u' = 0 to 'r' = 7. icvDepthSize is indexed by
   the same code, so the two must keep the same order and length. */
static const char icvLetters[] = "ucwsifdr";
static const int32_t icvDepthSize[] = {1, 1, 2, 2, 4, 4, 8, 8};

/* Works for powers of two only, because it masks off the low bits: 5 rounded up to 4 is (5 + 3) &
   ~3 = 8. */
#define ICV_ALIGN_UP(x, a) (((x) + (a) - 1) & ~((a) - 1))

/* ---------------------------------------------------------------- formats */

int32_t icvDecodeFormat(const char* fmt, int32_t* pairs)
{
    /* Turns a format into (count, depth) pairs and returns how many there are: "2if" gives {2, 4},
       {1, 5} and 2. A null or empty format gives 0 and a bad one -1, with the error already
       reported. The caller's array must have room for MV_FS_MAX_FMT_PAIRS pairs. */
    static const char name[] = "icvDecodeFormat";
    int32_t n = 0;
    int32_t count = 0;
    if (fmt == NULL) {
        return 0;
    }
    for (const char* p = fmt; *p; p++) {
        char c = *p;
        if (c >= '0' && c <= '9') {
            /* Counts past a million records are not a real layout; refusing them keeps every
             * size derived from a format within int32. */
            int64_t v = 0;
            /* The loop ends as soon as v passes a million, so v is at most 10000009 and a long run
               of digits cannot overflow. */
            while (*p >= '0' && *p <= '9' && v <= 1000000) {
                v = v * 10 + (*p - '0');
                p++;
            }
            /* Step back onto the last digit, since the for loop advances p again. */
            p--;
            if (v <= 0 || v > 1000000) {
                MV_ERROR(MV_ERR_BAD_ARG, name, "Invalid data type specification");
                return -1;
            }
            count = (int32_t)v;
            continue;
        }
        const char* letter = c ? strchr(icvLetters, c) : NULL;
        if (letter == NULL) {
            MV_ERROR(MV_ERR_BAD_ARG, name, "Invalid data type specification");
            return -1;
        }
        int32_t depth = (int32_t)(letter - icvLetters);
        /* Zero means that no number came before the letter, so a bare "f" counts as "1f". */
        if (count == 0) {
            count = 1;
        }
        /* Neighbours of the same type are merged: "3i2i" becomes the single pair {5, 4}. At this
           point n * 2 - 1 is the depth of the last pair and n * 2 - 2 its count. */
        if (n > 0 && pairs[n * 2 - 1] == depth) {
            /* The merged count must obey the same limit as a single one, or many small runs could
               add up past it. */
            if (pairs[n * 2 - 2] + (int64_t)count > 1000000) {
                MV_ERROR(MV_ERR_BAD_ARG, name, "Invalid data type specification");
                return -1;
            }
            pairs[n * 2 - 2] += count;
        } else {
            if (n >= MV_FS_MAX_FMT_PAIRS - 1) {
                MV_ERROR(MV_ERR_BAD_ARG, name, "Too long data type specification");
                return -1;
            }
            pairs[n * 2] = count;
            pairs[n * 2 + 1] = depth;
            n++;
        }
        count = 0;
    }
    return n;
}

/* Inverse of the simple format: the low three bits of type select the letter and MV_MAT_CN gives
   the number before it. A count of one is dropped, so "1f" becomes "f", while "10f" stays because
   its third character is not the terminator. The buffer must hold 16 bytes. */
char* icvEncodeFormat(int32_t type, char* buffer)
{
    snprintf(buffer, 16, "%d%c", MV_MAT_CN(type), icvLetters[type & 7]);
    if (buffer[0] == '1' && buffer[2] == '\0') {
        buffer[0] = buffer[1];
        buffer[1] = '\0';
    }
    return buffer;
}

/* Lays the fields out after initial bytes, aligning each run to its own element size, and returns
   the end offset. For "uif" from 0, u ends at 1, i starts at 4 and f ends at 12. An error gives 0. */
int32_t icvCalcElemSize(const char* fmt, int32_t initial)
{
    int32_t pairs[MV_FS_MAX_FMT_PAIRS * 2];
    int32_t n = icvDecodeFormat(fmt, pairs);
    if (n < 0) {
        MV_ERROR(MV_ERR_INNER, "icvCalcElemSize", icvInner);
        return 0;
    }
    int64_t size = initial;
    for (int32_t i = 0; i < n; i++) {
        int32_t es = icvDepthSize[pairs[i * 2 + 1]];
        size = ICV_ALIGN_UP(size, es) + (int64_t)pairs[i * 2] * es;
    }
    /* Only a layout that starts at 0 is padded at its end, to the size of its first type, so that
       records can follow each other: "iu" takes 5 bytes and is rounded up to 8. */
    if (initial == 0 && n > 0) {
        int32_t es = icvDepthSize[pairs[1]];
        size = ICV_ALIGN_UP(size, es);
    }
    if (size > INT32_MAX / 2) {
        MV_ERROR(MV_ERR_BAD_ARG, "icvCalcElemSize", "Invalid data type specification");
        return 0;
    }
    return (int32_t)size;
}

/* Packs a format of one type and at most four channels into a matrix type, depth in the low three
   bits and channels minus one above them: "3f" gives 5 + 2 * 8 = 21. Anything else gives -1,
   including an empty format. */
int32_t icvDecodeSimpleFormat(const char* fmt)
{
    int32_t pairs[MV_FS_MAX_FMT_PAIRS * 2];
    int32_t n = icvDecodeFormat(fmt, pairs);
    if (n != 1 || pairs[0] > 4) {
        /* A negative n was already reported by icvDecodeFormat, so only a well-formed but
           unsuitable format is reported here. */
        if (n >= 0) {
            MV_ERROR(MV_ERR_UNSPECIFIED, "icvDecodeSimpleFormat", "Too complex format for the matrix");
        }
        return -1;
    }
    return pairs[1] + (pairs[0] - 1) * 8;
}

/* Each attr array alternates names and values and ends with a null name. Lists are searched in
   chain order and the first match wins; the result points at the list's own string, or is NULL
   when the name is absent. */
const char* MvAttrValue(const MvAttrList* attr, const char* name)
{
    for (; attr != NULL; attr = attr->next) {
        for (const char** a = attr->attr; a != NULL && a[0] != NULL; a += 2) {
            if (strcmp(a[0], name) == 0) {
                return a[1];
            }
        }
    }
    return NULL;
}

/* ---------------------------------------------------------------- line buffer */

char* icvFSDoResize(MvFileStorage* fs, char* ptr, int32_t len)
{
    /* Grows the buffer to the larger of what is needed and one and a half times the old size: with
       1000 bytes written, 100 wanted and a size of 1024, the new size is 1536. The text moves, so
       pointers into the old buffer become invalid. On failure the old buffer stays in place and
       NULL is returned. */
    int64_t written = ptr - fs->buffer_start;
    int64_t oldSize = fs->buffer_end - fs->buffer_start;
    int64_t newSize = written + len;
    if (newSize < oldSize * 3 / 2) {
        newSize = oldSize * 3 / 2;
    }
    /* The 256 bytes beyond buffer_end are a reserve for writes made without a check, such as the
       line feed in icvFSFlush. */
    char* nb = (char*)MvAllocDeb((uint64_t)newSize + 256, __FILE__, __LINE__);
    if (nb == NULL) {
        MV_ERROR(MV_ERR_INNER, "icvFSDoResize", icvInner);
        fs->write_failed = 1;
        return NULL;
    }
    memcpy(nb, fs->buffer_start, (size_t)written);
    MvFreeDeb(fs->buffer_start, __FILE__, __LINE__);
    fs->buffer_start = nb;
    fs->buffer_end = nb + newSize;
    fs->buffer = nb + written;
    return fs->buffer;
}

/* Room for len more bytes at the write position. */
static int icvReserve(MvFileStorage* fs, int32_t len)
{
    if (fs->buffer + len >= fs->buffer_end) {
        return icvFSDoResize(fs, fs->buffer, len) != NULL;
    }
    return 1;
}

/* Appends text to the current line. On failure the text is dropped and write_failed is set, so
   callers can chain several puts and test the flag once at the end. */
static void icvPut(MvFileStorage* fs, const char* text, size_t len)
{
    if (len > INT32_MAX / 4 || !icvReserve(fs, (int32_t)len)) {
        fs->write_failed = 1;
        return;
    }
    memcpy(fs->buffer, text, len);
    fs->buffer += len;
}

static void icvPuts(MvFileStorage* fs, const char* text)
{
    icvPut(fs, text, strlen(text));
}

char* icvFSFlush(MvFileStorage* fs)
{
    /* Ends the current line and prepares the next one at the indentation of struct_indent.
       fs->space is the number of leading blanks in the buffer; a line holding nothing beyond them
       is not written, so repeated flushes leave no blank lines. */
    if (fs->buffer > fs->buffer_start + fs->space) {
        *fs->buffer++ = '\n';
        size_t n = (size_t)(fs->buffer - fs->buffer_start);
        if (fwrite(fs->buffer_start, 1, n, fs->file) != n) {
            fs->write_failed = 1;
            /* write_failed is cleared at the start of the next write call, so the I/O failure is
               also kept in io_failed for MvReleaseFileStorage to report. */
            fs->io_failed = 1;
        }
        fs->buffer = fs->buffer_start;
    }
    int32_t indent = fs->struct_indent;
    if (fs->space != indent) {
        if (indent > fs->space) {
            if (!icvReserve(fs, indent)) {
                return fs->buffer;
            }
            /* The first fs->space blanks are still in the buffer from the line before, because
               text starts after them; only the difference has to be filled. */
            memset(fs->buffer_start + fs->space, ' ', (size_t)(indent - fs->space));
        }
        fs->space = indent;
    }
    fs->buffer = fs->buffer_start + fs->space;
    return fs->buffer;
}

/* ---------------------------------------------------------------- entry checks */

static int icvCheckWrite(MvFileStorage* fs, const char* name)
{
    /* Reports the reason and returns 0 when the storage cannot be written to. The order matters:
       the pointer must be tested before the signature is read, and the signature before write_mode
       means anything. */
    if (fs == NULL) {
        MV_ERROR(MV_ERR_NULL_POINTER, name, icvBadStorage);
        return 0;
    }
    if (fs->signature != MV_STORAGE_MAGIC) {
        MV_ERROR(MV_ERR_BAD_ARG, name, icvBadStorage);
        return 0;
    }
    if (!fs->write_mode) {
        MV_ERROR(MV_ERR_UNSPECIFIED, name, "The file storage is opened for reading");
        return 0;
    }
    return 1;
}

/* ---------------------------------------------------------------- text of values */

static int icvIsXmlName(const char* key)
{
    /* The casts to unsigned char are needed because the ctype functions are undefined for negative
       values, which a plain char above 0x7f may have. */
    if (key == NULL || !(isalpha((unsigned char)key[0]) || key[0] == '_')) {
        return 0;
    }
    size_t n = 0;
    for (const char* p = key; *p; p++, n++) {
        if (!(isalnum((unsigned char)*p) || *p == '_' || *p == '-')) {
            return 0;
        }
    }
    /* sizeof looks only at the type, so the null pointer is not dereferenced. The strict
       comparison leaves room for the terminator: icvStartStruct copies the key into a level uncut,
       and the XML closing tag matches the opening one. */
    return n < sizeof(((MvFsWriteLevel*)0)->key);
}

/* YAML keys follow the XML rule, so they can be written without quotes. */
static int icvIsPlainKey(const char* key)
{
    return icvIsXmlName(key);
}

/* A decimal comma of the locale becomes a point. */
static void icvFixPoint(char* buf)
{
    char* p = buf;
    if (*p == '-' || *p == '+') {
        p++;
    }
    while (isdigit((unsigned char)*p)) {
        p++;
    }
    /* Only the character right after the sign and the leading digits is looked at: "-3,25" becomes
       "-3.25". */
    if (*p == ',') {
        *p = '.';
    }
}

/* Chooses the text of a real number. Whole values that fit int32 get a trailing point, 3.0 giving
   "3.", which sets them apart from the text of an integer. Others use fixed notation from 0.01 up
   to 1000 and an exponent outside that range. The caller's 64-byte buffer covers the longest form. */
static char* icvDoubleToString(char* buf, double value, int isDouble)
{
    int32_t ivalue = 0;
    int exact = 0;
    if (isDouble) {
        double r = nearbyint(value);
        /* The range is tested before the cast, since converting an out-of-range value to int32 is
           undefined. NaN fails both comparisons and so counts as not exact. */
        exact = r >= INT32_MIN && r <= INT32_MAX && (int32_t)r == value;
        ivalue = exact ? (int32_t)r : 0;
    } else {
        float f = (float)value;
        float r = nearbyintf(f);
        /* INT32_MAX has no exact float and would round up to 2147483648, so the upper bound is
           written as that value with a strict comparison. */
        exact = r >= -2147483648.0f && r < 2147483648.0f && (int32_t)r == f;
        ivalue = exact ? (int32_t)r : 0;
    }
    if (exact) {
        sprintf(buf, "%d.", ivalue);
    } else if (isnan(value)) {
        strcpy(buf, ".Nan");
    } else if (isinf(value)) {
        strcpy(buf, value < 0 ? "-.Inf" : ".Inf");
    } else {
        double a = fabs(value);
        if (isDouble) {
            sprintf(buf, a >= 0.01 && a < 1000 ? "%.16f" : "%.16e", value);
        } else {
            sprintf(buf, a >= 0.01 && a < 1000 ? "%.8f" : "%.8e", value);
        }
        icvFixPoint(buf);
        /* Fixed-point text of a small value can drop significant digits; the exponent form
         * with as many digits keeps every bit, so it replaces a text that would not read back
         * to the same value. */
        double back = strtod(buf, NULL);
        /* A value like 0.0123... shows only 15 significant digits in "%.16f", while "%.16e" shows
           17. Floats are compared after narrowing, because the text carries only float precision
           and would rarely equal the widened value. */
        if (isDouble ? back != value : (float)back != (float)value) {
            sprintf(buf, isDouble ? "%.16e" : "%.8e", value);
            icvFixPoint(buf);
        }
    }
    return buf;
}

/* ---------------------------------------------------------------- YAML */

static void icvYmlElementStart(MvFileStorage* fs, const char* key, int32_t valueLen,
                               const char* func)
{
    /* Writes everything that comes before a value: comma, line break or blank, dash and key. Maps
       need a key and sequences must not have one; a violation sets write_failed before any text is
       added. */
    int32_t parent = fs->struct_flags;
    int32_t kind = MV_NODE_TYPE(parent);
    if (kind == MV_NODE_MAP && key == NULL) {
        MV_ERROR(MV_ERR_BAD_ARG, func, icvKeyless);
        fs->write_failed = 1;
        return;
    }
    if (kind == MV_NODE_SEQ && key != NULL) {
        MV_ERROR(MV_ERR_BAD_ARG, func, icvKeyless);
        fs->write_failed = 1;
        return;
    }
    if (key != NULL && !icvIsPlainKey(key)) {
        MV_ERROR(MV_ERR_BAD_ARG, func, "Key names may only contain letters, digits, '-' and '_'");
        fs->write_failed = 1;
        return;
    }
    if (parent & MV_NODE_FLOW) {
        if (!(parent & MV_NODE_EMPTY)) {
            icvPuts(fs, ",");
        }
        /* The comma is already on the line, so a break comes after it. The guess counts 64 for a
           key: at column 20 a keyed value of 3 gives 87, past the margin of 71, and moves to a new
           line, while without a key 23 stays. */
        int32_t len = (int32_t)(fs->buffer - fs->buffer_start) + valueLen + (key ? 64 : 0);
        /* The second test avoids a useless break when the line holds little besides its
           indentation. */
        if (len > fs->wrap_margin && len - fs->struct_indent > 10) {
            icvFSFlush(fs);
        } else {
            icvPuts(fs, " ");
        }
    } else {
        icvFSFlush(fs);
        if (key == NULL) {
            icvPuts(fs, "- ");
        }
    }
    if (key != NULL) {
        icvPuts(fs, key);
        icvPuts(fs, ": ");
    }
    fs->is_first = 0;
}

static void icvYmlWriteScalar(MvFileStorage* fs, const char* key, const char* text,
                              const char* func)
{
    icvYmlElementStart(fs, key, (int32_t)strlen(text), func);
    if (fs->write_failed) {
        return;
    }
    icvPuts(fs, text);
    /* Cleared only after the element start, which reads the flag to decide whether a comma is due. */
    fs->struct_flags &= ~MV_NODE_EMPTY;
}

static void icvYmlStartStruct(MvFileStorage* fs, const char* key, int32_t flags,
                              const char* type_name)
{
    if (MV_NODE_TYPE(fs->struct_flags) == MV_NODE_SEQ && !(fs->struct_flags & MV_NODE_FLOW) &&
        key == NULL) {
        /* "- " is written by the element start */
    }
    /* 16 is a rough length for the opening text, used only for the decision to wrap. */
    icvYmlElementStart(fs, key, 16, "icvYMLStartWriteStruct");
    if (fs->write_failed) {
        return;
    }
    /* Inside brackets a nested structure must use brackets too, because block layout depends on
       lines and indentation. */
    if (fs->struct_flags & MV_NODE_FLOW) {
        flags |= MV_NODE_FLOW;
    }
    if (type_name != NULL) {
        icvPuts(fs, "!");
        icvPuts(fs, type_name);
        icvPuts(fs, " ");
    }
    if (flags & MV_NODE_FLOW) {
        icvPuts(fs, MV_NODE_TYPE(flags) == MV_NODE_SEQ ? "[" : "{");
    }
    /* The new level is not pushed yet, so these are still the parent's flags: the parent now has
       an element. */
    fs->struct_flags &= ~MV_NODE_EMPTY;
}

/* flags belong to the structure being closed, as icvEndStruct has already restored the parent's. A
   flow sequence of 1 and 2 ends up as "[ 1, 2 ]" and an empty one as "[]". */
static void icvYmlEndStruct(MvFileStorage* fs, int32_t flags)
{
    int empty = (flags & MV_NODE_EMPTY) != 0;
    if (flags & MV_NODE_FLOW) {
        icvPuts(fs, empty ? "" : " ");
        icvPuts(fs, MV_NODE_TYPE(flags) == MV_NODE_SEQ ? "]" : "}");
    } else if (empty) {
        /* the opening line is still in the buffer */
        icvPuts(fs, MV_NODE_TYPE(flags) == MV_NODE_SEQ ? "[]" : "{}");
    }
}

/* ---------------------------------------------------------------- XML */

/* Length of the UTF-8 sequence at p when it encodes a character XML 1.0 allows and keeps
 * (tab, line feed, U+0020 to U+D7FF, U+E000 to U+FFFD, U+10000 to U+10FFFF); 0 for a byte
 * that cannot stand raw in the document: a control character, a carriage return (which XML
 * readers turn into a line feed), a stray continuation byte, an overlong, truncated or
 * surrogate sequence, U+FFFE or U+FFFF. */
static size_t icvXmlCharLength(const unsigned char* p)
{
    unsigned char c = p[0];
    if (c < 0x80) {
        return (c >= 0x20 || c == '\t' || c == '\n') ? 1 : 0;
    }
    size_t n;
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        /* The second byte carries the tighter limits: after E0 a value below A0 would be overlong,
           after ED one above 9F a surrogate, after F0 one below 90 overlong, and after F4 one
           above 8F past U+10FFFF. */
        lo = c == 0xE0 ? 0xA0 : 0x80;
        hi = c == 0xED ? 0x9F : 0xBF;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        lo = c == 0xF0 ? 0x90 : 0x80;
        hi = c == 0xF4 ? 0x8F : 0xBF;
    } else {
        return 0;
    }
    /* Bytes are tested in order and the terminating zero fails every test, so a sequence cut off
       by the end of the string is never read past its terminator. */
    if (p[1] < lo || p[1] > hi) {
        return 0;
    }
    for (size_t i = 2; i < n; i++) {
        if ((p[i] & 0xC0) != 0x80) {
            return 0;
        }
    }
    /* EF BF BE and EF BF BF are the encodings of U+FFFE and U+FFFF. */
    if (c == 0xEF && p[1] == 0xBF && (p[2] == 0xBE || p[2] == 0xBF)) {
        return 0;
    }
    return n;
}

/* Whether text holds a byte that only a backslash escape can carry, which the reader
 * decodes inside quotes only. */
static int icvXmlNeedsBackslash(const char* text)
{
    for (const unsigned char* p = (const unsigned char*)text; *p;) {
        size_t n = icvXmlCharLength(p);
        /* A line feed may stand raw in XML, but icvXmlPutEscaped writes it as a backslash escape,
           so it has to count here as well. */
        if (n == 0 || *p == '\\' || *p == '\n') {
            return 1;
        }
        p += n;
    }
    return 0;
}

/* Markup characters become entities; a byte that XML does not allow raw (invalid UTF-8 or a
 * control character) becomes "\xHH", so that every byte of the text survives and the
 * document stays well-formed. */
static void icvXmlPutEscaped(MvFileStorage* fs, const char* text)
{
    for (const char* p = text; *p;) {
        size_t n = 1;
        switch (*p) {
        case '<': icvPuts(fs, "&lt;"); break;
        case '>': icvPuts(fs, "&gt;"); break;
        case '&': icvPuts(fs, "&amp;"); break;
        case '"': icvPuts(fs, "&quot;"); break;
        /* The backslash starts an escape, so a literal one is doubled. The set of escaped bytes
           must agree with icvXmlNeedsBackslash, which makes icvWriteStringOp add the quotes. */
        case '\\': icvPuts(fs, "\\\\"); break;
        case '\n': icvPuts(fs, "\\n"); break;
        default:
            n = icvXmlCharLength((const unsigned char*)p);
            /* Only the one offending byte is escaped and decoding resumes at the next: the bytes
               41 ff 42 give A\xffB. */
            if (n == 0) {
                char hex[8];
                snprintf(hex, sizeof hex, "\\x%02x", (unsigned char)*p);
                icvPuts(fs, hex);
                n = 1;
            } else {
                icvPut(fs, p, n);
            }
            break;
        }
        p += n;
    }
}

/* Same key rules as in icvYmlElementStart. It must run before any output, so that a refused
   element leaves no half-written tag. */
static int icvXmlCheckKey(MvFileStorage* fs, const char* key, const char* func)
{
    int32_t kind = MV_NODE_TYPE(fs->struct_flags);
    if ((kind == MV_NODE_MAP && key == NULL) || (kind == MV_NODE_SEQ && key != NULL)) {
        MV_ERROR(MV_ERR_BAD_ARG, func, icvKeyless);
        fs->write_failed = 1;
        return 0;
    }
    if (key != NULL && !icvIsXmlName(key)) {
        MV_ERROR(MV_ERR_BAD_ARG, func, "Key names may only contain letters, digits, '-' and '_'");
        fs->write_failed = 1;
        return 0;
    }
    return 1;
}

/* A keyed value gets a line of its own between its tags; keyless values are separated by blanks
   and wrapped at the margin. Numbers pass escape as 0 because their text holds no markup. */
static void icvXmlWriteScalar(MvFileStorage* fs, const char* key, const char* text, int escape,
                              const char* func)
{
    if (!icvXmlCheckKey(fs, key, func)) {
        return;
    }
    if (key != NULL) {
        icvFSFlush(fs);
        icvPuts(fs, "<");
        icvPuts(fs, key);
        icvPuts(fs, ">");
        if (escape) {
            icvXmlPutEscaped(fs, text);
        } else {
            icvPuts(fs, text);
        }
        icvPuts(fs, "</");
        icvPuts(fs, key);
        icvPuts(fs, ">");
    } else {
        int32_t len = (int32_t)(fs->buffer - fs->buffer_start) + (int32_t)strlen(text);
        if (len > fs->wrap_margin && len - fs->struct_indent > 10) {
            icvFSFlush(fs);
        } else if (fs->buffer > fs->buffer_start && fs->buffer[-1] == '>') {
            icvFSFlush(fs);
        } else if (fs->buffer > fs->buffer_start + fs->struct_indent) {
            icvPuts(fs, " ");
        }
        if (escape) {
            icvXmlPutEscaped(fs, text);
        } else {
            icvPuts(fs, text);
        }
    }
    fs->struct_flags &= ~MV_NODE_EMPTY;
    fs->is_first = 0;
}

static void icvXmlStartStruct(MvFileStorage* fs, const char* key, int32_t flags,
                              const char* type_name)
{
    if (!icvXmlCheckKey(fs, key, "icvXMLStartWriteStruct")) {
        return;
    }
    icvFSFlush(fs);
    icvPuts(fs, "<");
    /* XML has no nameless elements, so sequence items are tagged "_"; icvStartStruct stores the
       same name for the closing tag. */
    icvPuts(fs, key ? key : "_");
    if (type_name != NULL) {
        icvPuts(fs, " type_id=\"");
        /* Needs no escaping, because icvStartStruct accepts only type names that pass
           icvIsXmlName. */
        icvPuts(fs, type_name);
        icvPuts(fs, "\"");
    }
    icvPuts(fs, ">");
    fs->struct_flags &= ~MV_NODE_EMPTY;
    (void)flags;
}

static void icvXmlEndStruct(MvFileStorage* fs, const char* key)
{
    icvPuts(fs, "</");
    icvPuts(fs, key);
    icvPuts(fs, ">");
}

/* ---------------------------------------------------------------- storage operations */

static void icvStartStruct(MvFileStorage* fs, const char* key, int32_t flags,
                           const char* type_name)
{
    int32_t kind = MV_NODE_TYPE(flags);
    if (kind != MV_NODE_MAP && kind != MV_NODE_SEQ) {
        MV_ERROR(MV_ERR_BAD_ARG, "icvStartWriteStruct", "Some collection type: MV_NODE_SEQ or MV_NODE_MAP must be specified");
        fs->write_failed = 1;
        return;
    }
    if (type_name != NULL && !icvIsXmlName(type_name)) {
        MV_ERROR(MV_ERR_BAD_ARG, "icvStartWriteStruct", "Invalid type name");
        fs->write_failed = 1;
        return;
    }
    /* The key goes to levels[depth + 1] below, so the array needs MV_FS_MAX_DEPTH + 1 entries. */
    if (fs->depth >= MV_FS_MAX_DEPTH) {
        MV_ERROR(MV_ERR_OUT_OF_RANGE, "icvStartWriteStruct", "Too deep nesting of structures");
        fs->write_failed = 1;
        return;
    }
    /* Kept because struct_flags is replaced below, before the indentation is chosen from the
       parent's layout. */
    int32_t parentFlags = fs->struct_flags;
    if (fs->is_xml) {
        icvXmlStartStruct(fs, key, flags, type_name);
    } else {
        icvYmlStartStruct(fs, key, flags, type_name);
        if (parentFlags & MV_NODE_FLOW) {
            flags |= MV_NODE_FLOW;
        }
    }
    if (fs->write_failed) {
        return;
    }
    /* levels[d] stores the flags and indentation of the parent at depth d, while the key of the
       new structure goes one entry higher. The parent's flags are saved after the emitter cleared
       MV_NODE_EMPTY, so it is known to have content once restored. */
    MvFsWriteLevel* saved = &fs->levels[fs->depth++];
    saved->flags = fs->struct_flags;
    saved->indent = fs->struct_indent;
    MvFsWriteLevel* cur = &fs->levels[fs->depth];
    snprintf(cur->key, sizeof cur->key, "%s", key ? key : "_");
    /* Only the type and flow bits are taken from the caller; the structure starts out empty until
       its first element clears the flag. */
    fs->struct_flags = (flags & (MV_NODE_TYPE_MASK | MV_NODE_FLOW)) | MV_NODE_EMPTY;
    if (fs->is_xml) {
        fs->struct_indent += 2;
    } else if (parentFlags & MV_NODE_FLOW) {
        /* stays on the parent's continuation indentation */
    } else {
        fs->struct_indent += (flags & MV_NODE_FLOW) ? 4 : 3;
    }
}

static void icvEndStruct(MvFileStorage* fs)
{
    if (fs->depth <= 0) {
        MV_ERROR(MV_ERR_UNSPECIFIED, "icvEndWriteStruct", "No structure is open");
        fs->write_failed = 1;
        return;
    }
    /* Copied before the parent's flags are restored, since the closing text depends on the
       structure that ends. The indentation is restored first too, so a closing tag on its own line
       aligns with its opening tag. */
    int32_t flags = fs->struct_flags;
    MvFsWriteLevel* cur = &fs->levels[fs->depth];
    MvFsWriteLevel* saved = &fs->levels[--fs->depth];
    fs->struct_flags = saved->flags;
    fs->struct_indent = saved->indent;
    if (fs->is_xml) {
        /* After a child's tag the closing tag goes on a new line. After plain values it follows
           directly, as in "1 2 3</data>", and an empty structure closes right behind its opening
           tag. */
        if (!(flags & MV_NODE_EMPTY) &&
            !(fs->buffer > fs->buffer_start && fs->buffer[-1] != '>')) {
            icvFSFlush(fs);
        }
        icvXmlEndStruct(fs, cur->key);
    } else {
        icvYmlEndStruct(fs, flags);
    }
}

static void icvWriteIntOp(MvFileStorage* fs, const char* key, int32_t value)
{
    char buf[16];
    snprintf(buf, sizeof buf, "%d", value);
    if (fs->is_xml) {
        icvXmlWriteScalar(fs, key, buf, 0, "icvXMLWriteInt");
    } else {
        icvYmlWriteScalar(fs, key, buf, "icvYMLWriteInt");
    }
}

static void icvWriteStringOp(MvFileStorage* fs, const char* key, const char* str, int32_t quote)
{
    if (str == NULL) {
        MV_ERROR(MV_ERR_NULL_POINTER, "icvWriteString", "Null string pointer");
        fs->write_failed = 1;
        return;
    }
    if (fs->is_xml) {
        /* Text that could read back as a number, that holds blanks, or that needs a backslash
         * escape is quoted. */
        int needQuote = quote || str[0] == '\0' || strpbrk(str, " \t\r\n\"") != NULL ||
                        isdigit((unsigned char)str[0]) || str[0] == '-' || str[0] == '+' ||
                        str[0] == '.' || icvXmlNeedsBackslash(str);
        if (!needQuote) {
            icvXmlWriteScalar(fs, key, str, 1, "icvXMLWriteString");
            return;
        }
        /* The quoted form writes its tags itself, so the key must be checked here first. */
        if (!icvXmlCheckKey(fs, key, "icvXMLWriteString")) {
            return;
        }
        if (key != NULL) {
            icvFSFlush(fs);
            icvPuts(fs, "<");
            icvPuts(fs, key);
            icvPuts(fs, ">\"");
            icvXmlPutEscaped(fs, str);
            icvPuts(fs, "\"</");
            icvPuts(fs, key);
            icvPuts(fs, ">");
            fs->struct_flags &= ~MV_NODE_EMPTY;
        } else {
            /* Writing an empty value produces just the separator or line break and updates the
               flags; the quoted text then follows it. */
            icvXmlWriteScalar(fs, NULL, "", 0, "icvXMLWriteString");
            icvPuts(fs, "\"");
            icvXmlPutEscaped(fs, str);
            icvPuts(fs, "\"");
        }
        return;
    }
    /* YAML: double-quoted with escapes always, so that no text changes its kind. */
    size_t n = strlen(str);
    /* Keeps the escaped length n * 4 + 3 within int32, to which icvYmlWriteScalar casts it. */
    if (n > INT32_MAX / 8) {
        fs->write_failed = 1;
        return;
    }
    /* Worst case is four characters for each byte, plus two quotes and the terminator. */
    char* q = (char*)MvAllocDeb(n * 4 + 3, __FILE__, __LINE__);
    if (q == NULL) {
        fs->write_failed = 1;
        return;
    }
    char* w = q;
    *w++ = '"';
    for (const char* p = str; *p; p++) {
        unsigned char c = (unsigned char)*p;
        if (c == '"' || c == '\\') {
            *w++ = '\\';
            *w++ = (char)c;
        } else if (c < 0x20 || c >= 0x7f) {
            /* Bytes from 0x7f up are escaped one by one, so the UTF-8 pair c3 a9 becomes \xc3\xa9
               and the output stays plain ASCII. */
            w += sprintf(w, "\\x%02x", c);
        } else {
            *w++ = (char)c;
        }
    }
    *w++ = '"';
    *w = '\0';
    (void)quote;
    icvYmlWriteScalar(fs, key, q, "icvYMLWriteString");
    /* Can be freed at once, because icvPut has copied the text into the line buffer. */
    MvFreeDeb(q, __FILE__, __LINE__);
}

/* ---------------------------------------------------------------- entry points */

void MvStartWriteStruct(MvFileStorage* fs, const char* key, int32_t flags, const char* type_name)
{
    if (!icvCheckWrite(fs, "MvStartWriteStruct")) {
        return;
    }
    /* Cleared for each call, so a failure in one call does not block the next. The detailed error
       comes from the helper; MV_ERR_INNER is then reported on top under the public name. */
    fs->write_failed = 0;
    fs->start_struct(fs, key, flags, type_name);
    if (fs->write_failed) {
        MV_ERROR(MV_ERR_INNER, "MvStartWriteStruct", icvInner);
    }
}

void MvEndWriteStruct(MvFileStorage* fs)
{
    if (!icvCheckWrite(fs, "MvEndWriteStruct")) {
        return;
    }
    fs->write_failed = 0;
    fs->end_struct(fs);
    if (fs->write_failed) {
        MV_ERROR(MV_ERR_INNER, "MvEndWriteStruct", icvInner);
    }
}

void MvWriteInt(MvFileStorage* fs, const char* key, int32_t value)
{
    if (!icvCheckWrite(fs, "MvWriteInt")) {
        return;
    }
    fs->write_failed = 0;
    fs->write_int(fs, key, value);
    if (fs->write_failed) {
        MV_ERROR(MV_ERR_INNER, "MvWriteInt", icvInner);
    }
}

void MvWriteString(MvFileStorage* fs, const char* key, const char* str, int32_t quote)
{
    if (!icvCheckWrite(fs, "MvWriteString")) {
        return;
    }
    fs->write_failed = 0;
    fs->write_string(fs, key, str, quote);
    if (fs->write_failed) {
        MV_ERROR(MV_ERR_INNER, "MvWriteString", icvInner);
    }
}

static void icvWriteValue(MvFileStorage* fs, const char* text)
{
    if (fs->is_xml) {
        /* Raw values have no key, so they must be written inside an open sequence; the top level
           is a map and refuses them. */
        if (MV_NODE_TYPE(fs->struct_flags) == MV_NODE_MAP) {
            MV_ERROR(MV_ERR_BAD_ARG, "icvXMLWriteTag", icvKeyless);
            fs->write_failed = 1;
            return;
        }
        icvXmlWriteScalar(fs, NULL, text, 0, "icvXMLWriteTag");
    } else {
        if (MV_NODE_TYPE(fs->struct_flags) == MV_NODE_MAP) {
            MV_ERROR(MV_ERR_BAD_ARG, "icvYMLWrite", icvKeyless);
            fs->write_failed = 1;
            return;
        }
        icvYmlWriteScalar(fs, NULL, text, "icvYMLWrite");
    }
}

/* Writes count records laid out as fmt describes, each field as a separate keyless value. Problems
   with the arguments are reported before anything is written; zero records or an empty format
   write nothing. */
void MvWriteRawData(MvFileStorage* fs, const void* data, int32_t count, const char* fmt)
{
    static const char name[] = "MvWriteRawData";
    if (!icvCheckWrite(fs, name)) {
        return;
    }
    if (data == NULL) {
        MV_ERROR(MV_ERR_NULL_POINTER, name, "Null data pointer");
        return;
    }
    if (count < 0) {
        MV_ERROR(MV_ERR_OUT_OF_RANGE, name, "Negative number of elements");
        return;
    }
    int32_t pairs[MV_FS_MAX_FMT_PAIRS * 2];
    int32_t n = icvDecodeFormat(fmt, pairs);
    if (n < 0) {
        MV_ERROR(MV_ERR_INNER, name, icvInner);
        return;
    }
    fs->write_failed = 0;
    if (count == 0 || n == 0) {
        return;
    }
    int64_t records = count;
    /* A single type has no padding between records, so "3f" with a count of 4 is treated as 12
       records of one float. The product needs 64 bits. */
    if (n == 1) {
        records = (int64_t)pairs[0] * count;
        pairs[0] = 1;
    }
    const uint8_t* base = (const uint8_t*)data;
    size_t offset = 0;
    char buf[64];
    for (int64_t r = 0; r < records; r++) {
        for (int32_t k = 0; k < n; k++) {
            int32_t depth = pairs[k * 2 + 1];
            size_t es = (size_t)icvDepthSize[depth];
            /* Offsets follow the layout of icvCalcElemSize: for "iu" the values lie at 0 and 4,
               and the next record's int is aligned from 5 to 8, which accounts for the padding at
               the end of a record. */
            offset = (offset + es - 1) & ~(es - 1);
            for (int32_t i = 0; i < pairs[k * 2]; i++, offset += es) {
                const uint8_t* p = base + offset;
                switch (depth) {
                case 0: sprintf(buf, "%u", (unsigned)*p); break;
                case 1: sprintf(buf, "%d", (int)*(const int8_t*)p); break;
                /* memcpy avoids a misaligned read, since offsets are aligned relative to data and
                   data itself may have any address. */
                case 2: { uint16_t v; memcpy(&v, p, 2); sprintf(buf, "%u", (unsigned)v); break; }
                case 3: { int16_t v; memcpy(&v, p, 2); sprintf(buf, "%d", (int)v); break; }
                case 4: { int32_t v; memcpy(&v, p, 4); sprintf(buf, "%d", v); break; }
                case 5: { float v; memcpy(&v, p, 4); icvDoubleToString(buf, v, 0); break; }
                case 6: { double v; memcpy(&v, p, 8); icvDoubleToString(buf, v, 1); break; }
                default: { int64_t v; memcpy(&v, p, 8); sprintf(buf, "%d", (int32_t)(uint32_t)(uint64_t)v); break; }
                }
                icvWriteValue(fs, buf);
                /* Stop at the first failure; values already placed in the line or the file stay
                   there. */
                if (fs->write_failed) {
                    MV_ERROR(MV_ERR_INNER, name, icvInner);
                    return;
                }
            }
        }
    }
}

void MvWrite(MvFileStorage* fs, const char* key, const void* obj, MvAttrList attr)
{
    if (!icvCheckWrite(fs, "MvWrite")) {
        return;
    }
    if (obj == NULL) {
        MV_ERROR(MV_ERR_NULL_POINTER, "MvWrite", "Null object pointer");
        return;
    }
    MvTypeInfo* info = MvTypeOf(obj);
    if (info == NULL) {
        MV_ERROR(MV_ERR_UNSPECIFIED, "MvWrite", "Unknown object");
        return;
    }
    /* The type information found for the object supplies the writer; key and attributes are passed
       on unchanged. */
    info->write(fs, key, obj, attr);
}

/* ---------------------------------------------------------------- open and close */

void icvParseDocument(MvFileStorage* fs, const char* text, size_t len);

static MvFileStorage* icvNewStorage(MvMemStorage* target)
{
    /* Relies on the memory being zeroed: icvFreeStorage tests file, memstorage and the ownership
       flag even when opening failed halfway. */
    MvFileStorage* fs = (MvFileStorage*)MvCallocDeb(1, (int32_t)sizeof(MvFileStorage), __FILE__, __LINE__);
    if (fs == NULL) {
        return NULL;
    }
    fs->signature = MV_STORAGE_MAGIC;
    fs->target_storage = target;
    fs->start_struct = icvStartStruct;
    fs->end_struct = icvEndStruct;
    fs->write_int = icvWriteIntOp;
    fs->write_string = icvWriteStringOp;
    fs->wrap_margin = 71;
    fs->is_first = 1;
    return fs;
}

/* Also used for storages that were only partly set up, hence the tests. It closes the file without
   writing the pending line, so MvReleaseFileStorage must flush before calling it. A target storage
   passed in by the caller is left alone. */
static void icvFreeStorage(MvFileStorage* fs)
{
    if (fs->file) {
        fclose(fs->file);
    }
    MvFreeDeb(fs->buffer_start, __FILE__, __LINE__);
    if (fs->memstorage) {
        MvReleaseMemStorage(&fs->memstorage);
    }
    if (fs->owns_target && fs->target_storage) {
        MvReleaseMemStorage(&fs->target_storage);
    }
    fs->signature = 0;
    MvFreeDeb(fs, __FILE__, __LINE__);
}

/* Creates the private storage, and a target as well when the caller gave none. On failure it
   returns 0 and leaves the cleanup to the caller. */
static int icvPrepareRead(MvFileStorage* fs, MvMemStorage* target)
{
    fs->memstorage = MvCreateMemStorage(0);
    if (fs->memstorage == NULL) {
        return 0;
    }
    if (target == NULL) {
        fs->target_storage = MvCreateMemStorage(0);
        fs->owns_target = 1;
        if (fs->target_storage == NULL) {
            return 0;
        }
    }
    return 1;
}

MvFileStorage* MvOpenFileStorageFromText(const char* text, size_t len, MvMemStorage* target)
{
    if (text == NULL) {
        MV_ERROR(MV_ERR_NULL_POINTER, "MvOpenFileStorage", "Null text");
        return NULL;
    }
    MvFileStorage* fs = icvNewStorage(target);
    if (fs == NULL || !icvPrepareRead(fs, target)) {
        if (fs) {
            icvFreeStorage(fs);
        }
        MV_ERROR(MV_ERR_INNER, "MvOpenFileStorage", icvInner);
        return NULL;
    }
    /* Parsing errors are detected through the global error status. If an error was already
       pending, the status cannot tell a new one apart, and only missing roots count as failure. */
    int32_t before = MvGetErrStatus();
    icvParseDocument(fs, text, len);
    if (fs->roots == NULL || (before >= 0 && MvGetErrStatus() < 0)) {
        icvFreeStorage(fs);
        return NULL;
    }
    return fs;
}

MvFileStorage* MvOpenFileStorage(const char* filename, MvMemStorage* target, int32_t flags)
{
    static const char name[] = "MvOpenFileStorage";
    if (filename == NULL) {
        MV_ERROR(MV_ERR_NULL_POINTER, name, "Null file name");
        return NULL;
    }
    if (!(flags & MV_STORAGE_WRITE)) {
        FILE* f = fopen(filename, "rb");
        if (f == NULL) {
            MV_ERROR(MV_ERR_UNSPECIFIED, name, "Could not open the file storage");
            return NULL;
        }
        /* Reads the whole file into a block that doubles when full. A file of exactly 65536 bytes
           fills the first block, so one more read, returning 0, is needed to see the end. */
        size_t cap = 1 << 16, len = 0;
        char* text = (char*)MvAllocDeb(cap, __FILE__, __LINE__);
        while (text != NULL) {
            size_t got = fread(text + len, 1, cap - len, f);
            len += got;
            if (len < cap) {
                break;
            }
            /* Checked before doubling, so the block never grows beyond 1 << 30 bytes. */
            if (cap >= ((size_t)1 << 30)) {
                MvFreeDeb(text, __FILE__, __LINE__);
                text = NULL;
                MV_ERROR(MV_ERR_OUT_OF_RANGE, name, "The file storage is too large");
                break;
            }
            char* bigger = (char*)MvAllocDeb(cap * 2, __FILE__, __LINE__);
            if (bigger != NULL) {
                memcpy(bigger, text, len);
            }
            MvFreeDeb(text, __FILE__, __LINE__);
            text = bigger;
            cap *= 2;
        }
        fclose(f);
        if (text == NULL) {
            return NULL;
        }
        MvFileStorage* fs = MvOpenFileStorageFromText(text, len, target);
        /* The text is freed right after parsing, so the parsed data must not keep pointers into
           it. */
        MvFreeDeb(text, __FILE__, __LINE__);
        return fs;
    }
    MvFileStorage* fs = icvNewStorage(target);
    if (fs == NULL) {
        MV_ERROR(MV_ERR_INNER, name, icvInner);
        return NULL;
    }
    size_t nlen = strlen(filename);
    /* An explicit format flag wins over the file name, and XML wins if both are set. Without a
       flag only the endings ".xml" and ".XML" select XML; any other name gives YAML. */
    if (flags & MV_STORAGE_FORMAT_XML) {
        fs->is_xml = 1;
    } else if (!(flags & MV_STORAGE_FORMAT_YAML)) {
        fs->is_xml = nlen >= 4 && (strcmp(filename + nlen - 4, ".xml") == 0 ||
                                   strcmp(filename + nlen - 4, ".XML") == 0);
    }
    fs->write_mode = 1;
    fs->file = fopen(filename, "wb");
    fs->buffer_start = (char*)MvAllocDeb(1024 + 256, __FILE__, __LINE__);
    if (fs->file == NULL || fs->buffer_start == NULL) {
        icvFreeStorage(fs);
        MV_ERROR(MV_ERR_UNSPECIFIED, name, "Could not open the file storage");
        return NULL;
    }
    fs->buffer = fs->buffer_start;
    /* The usable size is 1024 and the other 256 bytes are the same reserve that icvFSDoResize
       keeps. */
    fs->buffer_end = fs->buffer_start + 1024;
    /* The top level acts as an open map, so everything written there needs a key. */
    fs->struct_flags = MV_NODE_MAP | MV_NODE_EMPTY;
    if (fs->is_xml) {
        icvPuts(fs, "<?xml version=\"1.0\"?>");
        icvFSFlush(fs);
        icvPuts(fs, "<mv_storage>");
        icvFSFlush(fs);
    } else {
        icvPuts(fs, "%YAML 1.1");
        icvFSFlush(fs);
        /* Left in the buffer on purpose: the first element, or the release, flushes it as a line
           of its own. */
        icvPuts(fs, "---");
    }
    return fs;
}

void MvReleaseFileStorage(MvFileStorage** pfs)
{
    if (pfs == NULL || *pfs == NULL) {
        return;
    }
    /* The caller's pointer is cleared before anything can fail, so it is null afterwards even when
       an error is reported. */
    MvFileStorage* fs = *pfs;
    *pfs = NULL;
    if (fs->signature != MV_STORAGE_MAGIC) {
        MV_ERROR(MV_ERR_BAD_ARG, "MvReleaseFileStorage", icvBadStorage);
        return;
    }
    if (fs->write_mode) {
        fs->write_failed = 0;
        /* Closes whatever the caller left open, innermost first. A failure ends the loop, as depth
           might otherwise never reach zero. */
        while (fs->depth > 0 && !fs->write_failed) {
            icvEndStruct(fs);
        }
        if (fs->is_xml) {
            /* Set explicitly because the loop above may stop early with an inner indentation still
               in force. */
            fs->struct_indent = 0;
            icvFSFlush(fs);
            icvPuts(fs, "</mv_storage>");
        } else if (fs->is_first) {
            fs->struct_indent = 0;
            icvFSFlush(fs);
            icvPuts(fs, "{}");
        }
        fs->struct_indent = 0;
        icvFSFlush(fs);
        /* Gathers three sources of failure: data still held by the C library, an earlier line that
           was not written, and trouble during this call. The storage is freed in either case. */
        if (fflush(fs->file) != 0 || fs->io_failed || fs->write_failed) {
            MV_ERROR(MV_ERR_UNSPECIFIED, "MvReleaseFileStorage", "Could not write the file storage");
        }
    }
    icvFreeStorage(fs);
}
