/* Row copy, split, merge, extract-plane and insert-plane kernels for 1, 2, 4 and 8 bytes per
 * channel. The channel loops are written out per channel count so that each becomes an
 * interleaving or de-interleaving vector loop. */
#include <string.h>

#include "MvCopy.h"
#include "MvKernel.h"
#include "MvSimdKernels.h"

/* Moves pixel data between interleaved rows and separate planes without changing any value, so the
   code depends only on the channel size in bytes. Apart from the plain row copy, everything is
   generated by macros: element macros give the index pattern, row functions apply it in blocks
   with a scalar tail, and kernels walk the rows of an image and call them. Extract and insert are
   built on the split and merge row functions. Three-channel byte split and merge leave this path
   and hand the whole image to a vector routine. The kernels check no arguments and keep no state,
   so sizes, steps and channel numbers must be valid on entry. */
MvStatus imvCopyRows_8u_C1R(const uint8_t* src, int32_t srcstep, uint8_t* dst, int32_t dststep,
                            MvSize size)
{
    /* Going row by row lets the two images have different steps, and whatever lies between the end
       of a row and the next step in dst is left as it was. A height of zero or less copies
       nothing. */
    for (int32_t y = 0; y < size.height; y++) {
        /* The width is used directly as a byte count, so a caller moving wider elements has to
           scale it first: 10 pixels of 4 bytes need a width of 40. It must not be negative,
           because the cast to size_t would turn it into a huge length. A source row and its
           destination row must not overlap, as memcpy requires. */
        memcpy(MV_ROW(uint8_t, dst, dststep, y), MV_CROW(uint8_t, src, srcstep, y),
               (size_t)size.width);
    }
    /* Zero is the only status this function gives, and it is also what an empty image returns. */
    return 0;
}

/* One row of each kernel, with restrict pointers: rows of different arrays never overlap. */
#define ICV_SPLIT_ROW(T, CN)                                                                  \
    MV_ROW_FN void icvSplitRow_##T##_##CN(const T* restrict s, T* restrict p0, T* restrict p1,   \
                                       T* restrict p2, T* restrict p3, int32_t n)             \
    {                                                                                         \
        (void)p1, (void)p2, (void)p3;                                                         \
        int32_t j = 0;                                                                        \
        for (; j <= n - MV_BLOCK_MOVE; j += MV_BLOCK_MOVE) {                                            \
            for (int32_t k = 0; k < MV_BLOCK_MOVE; k++) {                                          \
                ICV_SPLIT_ELEM_##CN(j + k);                                                   \
            }                                                                                 \
        }                                                                                     \
        for (; j < n; j++) {                                                                  \
            ICV_SPLIT_ELEM_##CN(j);                                                           \
        }                                                                                     \
    }
/* These element macros are expanded with i as an expression such as j + k, which is why i is in
   parentheses before it is multiplied. Pixel 5 of a two-channel row sends s[10] to p0[5] and s[11]
   to p1[5]. The pointers p2 and p3 are not mentioned, so the two-channel row function may be given
   null for them. */
#define ICV_SPLIT_ELEM_2(i) (p0[i] = s[(i) * 2], p1[i] = s[(i) * 2 + 1])
/* Pixel 2 reads s[6], s[7] and s[8]. The byte version of this row function is still needed
   although the three-channel byte split kernel uses the vector routine, because extract and insert
   call it for their blocks. */
#define ICV_SPLIT_ELEM_3(i) (p0[i] = s[(i) * 3], p1[i] = s[(i) * 3 + 1], p2[i] = s[(i) * 3 + 2])
/* All four planes are written here, so none of the pointers may be null. Pixel 2 reads s[8] to
   s[11]. */
#define ICV_SPLIT_ELEM_4(i)                                                                   \
    (p0[i] = s[(i) * 4], p1[i] = s[(i) * 4 + 1], p2[i] = s[(i) * 4 + 2], p3[i] = s[(i) * 4 + 3])

/* Inverse of the split row function, with the same two loops. The inner loop has a fixed trip
   count, which gives the compiler a simple shape to vectorize, and the last loop takes what is
   left. With a block of 16, for example, a row of 35 pixels runs blocks at 0 and 16 and then
   pixels 32 to 34 singly. MV_BLOCK_MOVE has to be a signed constant: for a row shorter than a
   block, n - MV_BLOCK_MOVE must go negative so that the block loop is skipped, and an unsigned one
   would wrap. */
#define ICV_MERGE_ROW(T, CN)                                                                  \
    MV_ROW_FN void icvMergeRow_##T##_##CN(const T* restrict p0, const T* restrict p1,            \
                                       const T* restrict p2, const T* restrict p3,            \
                                       T* restrict d, int32_t n)                              \
    {                                                                                         \
        (void)p1, (void)p2, (void)p3;                                                         \
        int32_t j = 0;                                                                        \
        for (; j <= n - MV_BLOCK_MOVE; j += MV_BLOCK_MOVE) {                                            \
            for (int32_t k = 0; k < MV_BLOCK_MOVE; k++) {                                          \
                ICV_MERGE_ELEM_##CN(j + k);                                                   \
            }                                                                                 \
        }                                                                                     \
        for (; j < n; j++) {                                                                  \
            ICV_MERGE_ELEM_##CN(j);                                                           \
        }                                                                                     \
    }
/* Pixel 5 writes d[10] and d[11]. Insert for two channels passes two further block buffers that
   were never filled, which is harmless because this macro does not read p2 or p3. */
#define ICV_MERGE_ELEM_2(i) (d[(i) * 2] = p0[i], d[(i) * 2 + 1] = p1[i])
/* Each of the three output positions of a pixel is written, so nothing of the old content of d
   survives a merge. Insert therefore has to split the old pixels into its block buffers before it
   merges them back. */
#define ICV_MERGE_ELEM_3(i) (d[(i) * 3] = p0[i], d[(i) * 3 + 1] = p1[i], d[(i) * 3 + 2] = p2[i])
/* Insert uses this with d as both the source of the split and the target of the merge. That
   respects restrict because the two steps are separate calls with local buffers between them. With
   c = 1, a block's old channels 0, 2 and 3 are read, plane 1 is replaced from s, and all four are
   stored again. The untouched channels are thus rewritten with their old values, so another thread
   must not change them in the same pixels meanwhile. */
#define ICV_MERGE_ELEM_4(i)                                                                   \
    (d[(i) * 4] = p0[i], d[(i) * 4 + 1] = p1[i], d[(i) * 4 + 2] = p2[i], d[(i) * 4 + 3] = p3[i])

/* One channel (c, 0-based) of CN-channel pixels out of, or into, a row. A block is split into
 * all its channels (and merged back for an insert), which vectorizes as whole-pixel loads and
 * stores where a strided access with gaps would not. */
#define ICV_PLANE_ROWS(T, CN)                                                                 \
    MV_ROW_FN void icvExtractRow_##T##_##CN(const T* restrict s, T* restrict d, int32_t n,    \
                                            int32_t c)                                        \
    {                                                                                         \
        int32_t j = 0;                                                                        \
        for (; j <= n - MV_BLOCK_MOVE; j += MV_BLOCK_MOVE) {                                  \
            T p[4][MV_BLOCK_MOVE];                                                            \
            icvSplitRow_##T##_##CN(s + j * CN, p[0], p[1], p[2], p[3], MV_BLOCK_MOVE);        \
            memcpy(d + j, p[c], sizeof p[c]);                                                 \
        }                                                                                     \
        for (; j < n; j++) {                                                                  \
            d[j] = s[j * CN + c];                                                             \
        }                                                                                     \
    }                                                                                         \
    MV_ROW_FN void icvInsertRow_##T##_##CN(const T* restrict s, T* restrict d, int32_t n,     \
                                           int32_t c)                                         \
    {                                                                                         \
        int32_t j = 0;                                                                        \
        for (; j <= n - MV_BLOCK_MOVE; j += MV_BLOCK_MOVE) {                                  \
            T p[4][MV_BLOCK_MOVE];                                                            \
            icvSplitRow_##T##_##CN(d + j * CN, p[0], p[1], p[2], p[3], MV_BLOCK_MOVE);        \
            memcpy(p[c], s + j, sizeof p[c]);                                                 \
            icvMergeRow_##T##_##CN(p[0], p[1], p[2], p[3], d + j * CN, MV_BLOCK_MOVE);        \
        }                                                                                     \
        for (; j < n; j++) {                                                                  \
            d[j * CN + c] = s[j];                                                             \
        }                                                                                     \
    }

/* Kernels of one channel size: tok names the family member, T its channel type. */
#define ICV_CHANNEL_KERNELS(tok, T)                                                           \
    ICV_SPLIT_ROW(T, 2)                                                                       \
    ICV_SPLIT_ROW(T, 3)                                                                       \
    ICV_SPLIT_ROW(T, 4)                                                                       \
    ICV_MERGE_ROW(T, 2)                                                                       \
    ICV_MERGE_ROW(T, 3)                                                                       \
    ICV_MERGE_ROW(T, 4)                                                                       \
    ICV_PLANE_ROWS(T, 2)                                                                      \
    ICV_PLANE_ROWS(T, 3)                                                                      \
    ICV_PLANE_ROWS(T, 4)                                                                      \
    ICV_SPLIT_KERNEL(tok, T, 2, dst[0], dst[1], NULL, NULL)                                   \
    ICV_SPLIT_KERNEL(tok, T, 3, dst[0], dst[1], dst[2], NULL)                                 \
    ICV_SPLIT_KERNEL(tok, T, 4, dst[0], dst[1], dst[2], dst[3])                               \
    ICV_MERGE_KERNEL(tok, T, 2, src[0], src[1], NULL, NULL)                                   \
    ICV_MERGE_KERNEL(tok, T, 3, src[0], src[1], src[2], NULL)                                 \
    ICV_MERGE_KERNEL(tok, T, 4, src[0], src[1], src[2], src[3])                               \
    MV_KERNEL MvStatus imvExtractPlane_##tok##_CnC1R(const T* src, int32_t srcstep, T* dst,            \
                                           int32_t dststep, MvSize size, int32_t cn,         \
                                           int32_t coi)                                      \
    {                                                                                         \
        for (int32_t y = 0; y < size.height; y++) {                                           \
            const T* s = MV_CROW(T, src, srcstep, y);                                         \
            T* d = MV_ROW(T, dst, dststep, y);                                                \
            switch (cn) {                                                                     \
            case 2: icvExtractRow_##T##_2(s, d, size.width, coi - 1); break;                  \
            case 3: icvExtractRow_##T##_3(s, d, size.width, coi - 1); break;                  \
            case 4: icvExtractRow_##T##_4(s, d, size.width, coi - 1); break;                  \
            default:                                                                          \
                for (int32_t j = 0; j < size.width; j++) {                                    \
                    d[j] = s[(ptrdiff_t)j * cn + coi - 1];                                    \
                }                                                                             \
            }                                                                                 \
        }                                                                                     \
        return 0;                                                                             \
    }                                                                                         \
    MV_KERNEL MvStatus imvInsertPlane_##tok##_C1CnR(const T* src, int32_t srcstep, T* dst,             \
                                          int32_t dststep, MvSize size, int32_t cn,          \
                                          int32_t coi)                                       \
    {                                                                                         \
        for (int32_t y = 0; y < size.height; y++) {                                           \
            const T* s = MV_CROW(T, src, srcstep, y);                                         \
            T* d = MV_ROW(T, dst, dststep, y);                                                \
            switch (cn) {                                                                     \
            case 2: icvInsertRow_##T##_2(s, d, size.width, coi - 1); break;                   \
            case 3: icvInsertRow_##T##_3(s, d, size.width, coi - 1); break;                   \
            case 4: icvInsertRow_##T##_4(s, d, size.width, coi - 1); break;                   \
            default:                                                                          \
                for (int32_t j = 0; j < size.width; j++) {                                    \
                    d[(ptrdiff_t)j * cn + coi - 1] = s[j];                                    \
                }                                                                             \
            }                                                                                 \
        }                                                                                     \
        return 0;                                                                             \
    }

/* P0 to P3 are expressions such as dst[0] that are evaluated inside the generated function, so
   they depend on its parameter being called dst. All planes share one dststep. The first condition
   is constant for each expansion: imvSplit_8u_C3R returns from the vector branch, while
   imvSplit_16u_C3R runs the row loop with its fourth plane null. Both branches are compiled in
   every expansion, so each tok needs all the ICV_SIMD macros, even where they do nothing. The
   planes that belong to the channel count must not be null, since the row function writes them
   without a test. */
#define ICV_SPLIT_KERNEL(tok, T, CN, P0, P1, P2, P3)                                          \
    MV_KERNEL MvStatus imvSplit_##tok##_C##CN##R(const T* src, int32_t srcstep, T** dst,               \
                                       int32_t dststep, MvSize size)                          \
    {                                                                                         \
        if (ICV_SIMD3_##tok && CN == 3) {                                                     \
            ICV_SIMD_SPLIT3_##tok(src, srcstep, dst, dststep, size);                          \
            return 0;                                                                         \
        }                                                                                     \
        for (int32_t y = 0; y < size.height; y++) {                                           \
            icvSplitRow_##T##_##CN(MV_CROW(T, src, srcstep, y), MV_ROW(T, P0, dststep, y),    \
                                   ICV_PLANE_ROW(T, P1, dststep, y),                          \
                                   ICV_PLANE_ROW(T, P2, dststep, y),                          \
                                   ICV_PLANE_ROW(T, P3, dststep, y), size.width);             \
        }                                                                                     \
        return 0;                                                                             \
    }
/* Mirror of the split kernel: src is the array of plane pointers, all read with the same srcstep,
   and dst is the single interleaved image. The expressions P0 to P3 refer to the parameter named
   src. imvMerge_32f_C2R, for instance, takes src[0] and src[1] and passes null for the other two,
   so its caller's array needs only two entries. */
#define ICV_MERGE_KERNEL(tok, T, CN, P0, P1, P2, P3)                                          \
    MV_KERNEL MvStatus imvMerge_##tok##_C##CN##R(const T** src, int32_t srcstep, T* dst,               \
                                       int32_t dststep, MvSize size)                          \
    {                                                                                         \
        if (ICV_SIMD3_##tok && CN == 3) {                                                     \
            ICV_SIMD_MERGE3_##tok(src, srcstep, dst, dststep, size);                          \
            return 0;                                                                         \
        }                                                                                     \
        for (int32_t y = 0; y < size.height; y++) {                                           \
            icvMergeRow_##T##_##CN(MV_CROW(T, P0, srcstep, y),                                \
                                   ICV_PLANE_CROW(T, P1, srcstep, y),                         \
                                   ICV_PLANE_CROW(T, P2, srcstep, y),                         \
                                   ICV_PLANE_CROW(T, P3, srcstep, y),                         \
                                   MV_ROW(T, dst, dststep, y), size.width);                   \
        }                                                                                     \
        return 0;                                                                             \
    }
/* 3-channel bytes go through Highway's interleaved loads and stores (ld3/st3 on AArch64). */
#define ICV_SIMD3_8u 1
/* Adapts the kernel's arguments to the vector routine by taking the plane array apart into three
   pointers and the size into width and height. The routine receives the height as well, so the
   kernel returns straight after it without a row loop of its own. */
#define ICV_SIMD_SPLIT3_8u(src, srcstep, dst, dststep, size)                                  \
    imvSimdSplit3_8u((src), (srcstep), (dst)[0], (dst)[1], (dst)[2], (dststep), (size).width,  \
                     (size).height)
/* Same unpacking for merge, where the three pointers come from src and a single srcstep serves
   them all. */
#define ICV_SIMD_MERGE3_8u(src, srcstep, dst, dststep, size)                                  \
    imvSimdMerge3_8u((src)[0], (src)[1], (src)[2], (srcstep), (dst), (dststep), (size).width,  \
                     (size).height)
/* Zero sends three-channel images of this channel size through the generic row loop. Setting it to
   1 also calls for real split and merge macros in place of the empty ones below, otherwise the
   kernel would return 0 without writing any pixel. */
#define ICV_SIMD3_16u 0
#define ICV_SIMD3_32f 0
#define ICV_SIMD3_64f 0
/* Stands in for a vector call in a branch that is not taken. The branch must still compile, and
   without this definition its name would be an undeclared function. The arguments are dropped
   without being evaluated. */
#define ICV_SIMD_SPLIT3_16u(src, srcstep, dst, dststep, size) ((void)0)
/* An alias without a parameter list: it is replaced by the 16u name, and the preprocessor then
   expands that with the arguments that follow. */
#define ICV_SIMD_SPLIT3_32f ICV_SIMD_SPLIT3_16u
#define ICV_SIMD_SPLIT3_64f ICV_SIMD_SPLIT3_16u
/* Empty merge counterpart, needed for the same reason in the merge kernels. */
#define ICV_SIMD_MERGE3_16u(src, srcstep, dst, dststep, size) ((void)0)
#define ICV_SIMD_MERGE3_32f ICV_SIMD_MERGE3_16u
#define ICV_SIMD_MERGE3_64f ICV_SIMD_MERGE3_16u

/* Planes beyond the channel count are null and never touched. */
#define ICV_PLANE_ROW(T, p, step, y) ((p) ? MV_ROW(T, p, step, y) : (T*)NULL)
/* The plane is tested before the row address is formed, because adding a step to a null pointer is
   undefined and could give a non-null address for rows after the first. The first plane needs no
   such test, since it is used for every channel count. */
#define ICV_PLANE_CROW(T, p, step, y) ((p) ? MV_CROW(T, p, step, y) : (const T*)NULL)

/* The functions are generated only here, so these lines must stay below all the helper macros. The
   32f and 64f sets use unsigned integers of the same width, which moves the bits unchanged, NaN
   payloads included. In the extract and insert kernels coi counts from 1 and must lie between 1
   and cn. Channel counts other than 2, 3 and 4 take the default loop: with cn = 5 and coi = 2,
   pixel 3 is element 3 * 5 + 2 - 1 = 16. The ptrdiff_t cast there keeps the product from
   overflowing 32 bits on 64-bit platforms. */
ICV_CHANNEL_KERNELS(8u, uint8_t)
ICV_CHANNEL_KERNELS(16u, uint16_t)
ICV_CHANNEL_KERNELS(32f, uint32_t)
ICV_CHANNEL_KERNELS(64f, uint64_t)
