#include "UBP.hpp"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "SvmMath.hpp"

// The row votes are compiled once per vector target and chosen at run time:
// AVX2 on x86-64 (the fused multiply-add they need), NEON on AArch64. The
// fallback target, without fused vector operations, votes point by point.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "UBP.cpp"
#include "SvmVectorTargets.h"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include "SvmReciprocal-inl.h"

#ifndef ZUL_UBP_LANE_WORDS
#define ZUL_UBP_LANE_WORDS
namespace ORK710_NS::ubp_detail {
// The pattern table's lanes as pairs of words: lanes 0 and 1 (low half
// first); lane 2 with the count of used lanes in the high half. One more
// entry, TableSize, without lanes.
const int32_t (*LaneWords() noexcept)[2];
}  // namespace ORK710_NS::ubp_detail
#endif

HWY_BEFORE_NAMESPACE();
namespace ORK710_NS::HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

#if HWY_NATIVE_FMA && HWY_TARGET != HWY_SCALAR && HWY_TARGET != HWY_EMU128

using DF = hn::ScalableTag<float>;
using DI = hn::RebindToSigned<DF>;
using DU = hn::RebindToUnsigned<DF>;
using VF = hn::Vec<DF>;
using VI = hn::Vec<DI>;

// The reciprocal estimate and Newton step of lanes that vote. Their divisors
// are whole numbers from 1 to 65025 (D + |d_k| at most 2295, S (510 - S),
// S), so only the ordinary case of FRECPE and FRECPS occurs; lanes without
// a vote may compute anything, their results are discarded.
#if HWY_TARGET == HWY_NEON
// The instructions.
HWY_INLINE VF Estimate(VF x) { return hn::ReciprocalEstimate(DF(), x); }
HWY_INLINE VF Step(VF x, VF e) { return hn::ReciprocalStep(DF(), x, e); }
#else
// The ordinary case of FRECPE as SvmReciprocal-inl.h emulates it: for x =
// 2^(e - 127) 1.f, the exponent 253 - e and the nine-bit rounded reciprocal
// r = (floor(2^19 / a) + 1) / 2 of a = 513 + 2i, i the leading eight
// fraction bits. As 2^19 / a is never a whole number, r is 2^18 / a rounded
// to the nearest, from which it lies at least 1 / (2a) > 4.8e-4 away; the
// single-precision quotient is within 2^-16 of it, so rounding the quotient
// gives r.
HWY_INLINE VF Estimate(VF x) {
    const DF df;
    const DI di;
    const VI bits = hn::BitCast(di, x);
    // 512 + 2i: the leading fraction bits under the exponent of 512.
    const VF a = hn::Add(hn::BitCast(df, hn::Or(hn::And(bits, hn::Set(di, 0x007F8000)), hn::Set(di, 0x44000000))),
                         hn::Set(df, 1.0f));
    // 2^23 + r: the sum rounds to a whole number, r in the low fraction bits.
    const VI r = hn::BitCast(di, hn::Add(hn::Div(hn::Set(df, 262144.0f), a), hn::Set(df, 8388608.0f)));
    // r << 15 carries r's leading one (256 << 15) into the exponent: start from 252 - e.
    return hn::BitCast(df, hn::Add(hn::Sub(hn::Set(di, 252 << 23), hn::And(bits, hn::Set(di, 0x7F800000))),
                                   hn::ShiftLeft<15>(r)));
}
// 2 - x e, fused; its special cases (an infinity times zero, NaNs) need a
// zero, infinite or NaN divisor.
HWY_INLINE VF Step(VF x, VF e) { return hn::NegMulAdd(x, e, hn::Set(DF(), 2.0f)); }
#endif

// 1/x as estimate refined by one Newton step: e * (2 - x * e).
HWY_INLINE VF Refined(VF x) {
    const VF e = Estimate(x);
    return hn::Mul(e, Step(x, e));
}

// The votes of a block of points go through passes over arrays, one entry
// per point, so that the long chains from the pixels to the lanes of one
// vector of points overlap with those of the next, and the lattice cells'
// lane words are read by plain scalar loads. What the passes leave:
struct Block {
    static constexpr int N = UBP::RowBlock;
    HWY_ALIGN float t[8][N];  // t_k
    HWY_ALIGN float weight[N];
    // The lower and upper factors of Q, X, Y and Z.
    HWY_ALIGN float lower[4][N];
    HWY_ALIGN float upper[4][N];
    // The lattice cell (TableSize where the point has no lanes), replaced
    // by the cell's lane words.
    HWY_ALIGN int32_t cell[N];
    HWY_ALIGN int32_t lane2[N];
};

// The first pass, over one vector of points at lane offset j, with their
// centres and their neighbours n in ring order (whole numbers as floats, so
// every sum and product below is exact): the code without lanes (0 no vote,
// 1 a vote), t_k = d_k / (D + |d_k|) and the weight, mode 0 D² / (S (510 -
// S)), mode 1 D / S, as (numerator times estimate) times step.
HWY_INLINE void Ratios(VF centre, const VF n[8], int32_t mode, Block& block, int32_t* code, int j) {
    const DF df;
    const DI di;
    VF brightest = n[0];
    HWY_UNROLL(8)
    for (int k = 1; k < 8; ++k) {
        brightest = hn::Max(brightest, n[k]);
    }
    const auto voted = hn::Gt(brightest, hn::Add(centre, hn::Set(df, 2.0f)));
    hn::StoreU(hn::IfThenElseZero(hn::RebindMask(di, voted), hn::Set(di, 1)), di, code + j);
    const VF D = hn::Sub(brightest, centre);
    const VF S = hn::Add(brightest, centre);
    const VF minus8Centre = hn::Mul(centre, hn::Set(df, -8.0f));
    HWY_UNROLL(8)
    for (int k = 0; k < 8; ++k) {
        const VF d = hn::MulAdd(n[k], hn::Set(df, 8.0f), minus8Centre);  // 8 n_k - 8 c
        hn::Store(hn::Mul(d, Refined(hn::Add(D, hn::Abs(d)))), df, block.t[k] + j);
    }
    const VF numerator = mode == 0 ? hn::Mul(D, D) : D;
    const VF divisor = mode == 0 ? hn::Mul(S, hn::Sub(hn::Set(df, 510.0f), S)) : S;
    const VF e = Estimate(divisor);
    hn::Store(hn::Mul(hn::Mul(numerator, e), Step(divisor, e)), df, block.weight + j);
}

// The lower and upper interpolation factors of one descriptor coordinate.
struct LaneFactors {
    VI cell;
    VF lower;
    VF upper;
};

HWY_INLINE LaneFactors Split(VF v) {
    const DI di;
    const VF whole = hn::Trunc(v);
    return LaneFactors{hn::ConvertTo(di, whole), hn::Sub(hn::Ceil(v), v), hn::Sub(v, whole)};
}

// The second pass, as UBP::Vote computes it lane by lane: the descriptor,
// its lattice cell and its factors. Lanes without a vote may hold
// infinities or NaNs.
HWY_INLINE void Descriptors(const int32_t* code, Block& block, int j) {
    const DF df;
    const DI di;
    const DU du;
    VF t[9];
    HWY_UNROLL(8)
    for (int k = 0; k < 8; ++k) {
        t[k] = hn::Load(df, block.t[k] + j);
    }
    t[8] = t[0];

    const VF one = hn::Set(df, 1.0f);
    const VF Q = hn::Mul(hn::Mul(hn::Mul(hn::MulAdd(t[0], t[4], one), hn::MulAdd(t[2], t[6], one)),
                                 hn::Mul(hn::MulAdd(t[1], t[5], one), hn::MulAdd(t[3], t[7], one))),
                         hn::Set(df, 0.0625f));
    VF m[8];
    HWY_UNROLL(8)
    for (int k = 0; k < 8; ++k) {
        m[k] = hn::NegMulAdd(t[k], t[k + 1], one);
    }
    const VF Z = hn::Mul(hn::Add(hn::Add(hn::Add(m[0], m[4]), hn::Add(m[1], m[5])),
                                 hn::Add(hn::Add(m[2], m[6]), hn::Add(m[3], m[7]))),
                         hn::Set(df, 0.25f));

    // w·s_k = w + w·t_k, each term one fused operation.
    auto term = [&t, df](float w, int k) { return hn::MulAdd(hn::Set(df, w), t[k], hn::Set(df, w)); };
    const VF zero = hn::Zero(df);
    const VF four = hn::Set(df, 4.0f);
    const VF openness = hn::Sub(one, Q);
    const VF aX = hn::Add(hn::Add(term(1.0f, 4), term(0.5f, 5)), hn::Add(four, term(-0.5f, 7)));
    const VF bX = hn::Add(hn::Add(term(-1.0f, 0), term(-0.5f, 1)), hn::Add(zero, term(0.5f, 3)));
    const VF X = hn::MulAdd(bX, openness, aX);
    const VF aY = hn::Add(hn::Add(four, term(-0.5f, 5)), hn::Add(term(-1.0f, 6), term(-0.5f, 7)));
    const VF bY = hn::Add(hn::Add(zero, term(0.5f, 1)), hn::Add(term(1.0f, 2), term(0.5f, 3)));
    const VF Y = hn::MulAdd(bY, openness, aY);

    const LaneFactors fz = Split(Z), fy = Split(Y), fx = Split(X), fq = Split(Q);
    const LaneFactors* factors[4] = {&fq, &fx, &fy, &fz};
    HWY_UNROLL(4)
    for (int c = 0; c < 4; ++c) {
        hn::Store(factors[c]->lower, df, block.lower[c] + j);
        hn::Store(factors[c]->upper, df, block.upper[c] + j);
    }
    // A descriptor outside the lattice votes without lanes, as in Vote.
    auto inside = [du](VI cell, int cells) {
        return hn::Lt(hn::BitCast(du, cell), hn::Set(du, static_cast<uint32_t>(cells)));
    };
    const auto lattice =
        hn::And(hn::And(inside(fz.cell, UBP::CellsZ), inside(fy.cell, UBP::CellsY)),
                hn::And(inside(fx.cell, UBP::CellsX), inside(fq.cell, UBP::CellsQ)));
    const VI cellIndex = hn::Add(
        hn::Mul(hn::Add(hn::Mul(hn::Add(hn::Mul(fz.cell, hn::Set(di, UBP::CellsY)), fy.cell), hn::Set(di, UBP::CellsX)),
                        fx.cell),
                hn::Set(di, UBP::CellsQ)),
        fq.cell);
    const auto voted = hn::Ne(hn::LoadU(di, code + j), hn::Zero(di));
    hn::Store(hn::IfThenElse(hn::And(voted, hn::RebindMask(di, lattice)), cellIndex, hn::Set(di, UBP::TableSize)), di,
              block.cell + j);
}

// The third pass: each cell replaced by its lane words (see LaneWords).
void CellLanes(Block& block, int points, const int32_t (*laneWords)[2]) {
    for (int j = 0; j < points; ++j) {
        const int32_t* words = laneWords[block.cell[j]];
        block.cell[j] = words[0];
        block.lane2[j] = words[1];
    }
}

// The upper factor where bit 31 - Shift of word is set, else the lower.
template <int Shift>
HWY_INLINE VF Pick(VI word, VF upper, VF lower) {
    const DF df;
    return hn::IfNegativeThenElse(hn::BitCast(df, hn::ShiftLeft<Shift>(word)), upper, lower);
}

// The weight of one lane whose flags (upper Q, X, Y, Z) lie at bits
// 31 - Shift to 34 - Shift of word: (((y z) w) x) q.
template <int Shift>
HWY_INLINE VF LaneWeight(VI word, VF w, const VF upper[4], const VF lower[4]) {
    const VF q = Pick<Shift>(word, upper[0], lower[0]);
    const VF x = Pick<Shift - 1>(word, upper[1], lower[1]);
    const VF y = Pick<Shift - 2>(word, upper[2], lower[2]);
    const VF z = Pick<Shift - 3>(word, upper[3], lower[3]);
    return hn::Mul(hn::Mul(hn::Mul(hn::Mul(y, z), w), x), q);
}

// The last pass: patterns, weights and the lane count added to the code.
HWY_INLINE void Lanes(const Block& block, UBP::RowVotes& votes, int j) {
    const DF df;
    const DI di;
    const VI words01 = hn::Load(di, block.cell + j);
    const VI words2 = hn::Load(di, block.lane2 + j);
    const VF w = hn::Load(df, block.weight + j);
    VF lower[4], upper[4];
    HWY_UNROLL(4)
    for (int c = 0; c < 4; ++c) {
        lower[c] = hn::Load(df, block.lower[c] + j);
        upper[c] = hn::Load(df, block.upper[c] + j);
    }
    const VI low = hn::Set(di, 0xFF);
    hn::StoreU(hn::And(words01, low), di, votes.pattern[0] + j);
    hn::StoreU(LaneWeight<23>(words01, w, upper, lower), df, votes.weight[0] + j);
    hn::StoreU(hn::And(hn::ShiftRight<16>(words01), low), di, votes.pattern[1] + j);
    hn::StoreU(LaneWeight<7>(words01, w, upper, lower), df, votes.weight[1] + j);
    hn::StoreU(hn::And(words2, low), di, votes.pattern[2] + j);
    hn::StoreU(LaneWeight<23>(words2, w, upper, lower), df, votes.weight[2] + j);
    hn::StoreU(hn::Add(hn::LoadU(di, votes.code + j), hn::ShiftRight<16>(words2)), di, votes.code + j);
}

void VoteRowImpl(const uint8_t* above, const uint8_t* row, const uint8_t* below, int count, int32_t mode,
                 UBP::RowVotes& votes) {
    const DF df;
    const int lanes = static_cast<int>(hn::Lanes(df));
    // Structure of arrays: the even and odd columns of the three rows as
    // floats, zero past the last point (such lanes do not vote).
    constexpr int Padded = UBP::RowBlock + 32;
    HWY_ALIGN float even[3][Padded];
    HWY_ALIGN float odd[3][Padded];
    const uint8_t* rows[3] = {above, row, below};
    const int vectors = (count + lanes - 1) / lanes;
    const int points = vectors * lanes;  // at most RowBlock, a multiple of every vector size
    for (int r = 0; r < 3; ++r) {
        for (int j = 0; j < count; ++j) {
            even[r][j] = rows[r][2 * j];
            odd[r][j] = rows[r][2 * j + 1];
        }
        even[r][count] = rows[r][2 * count];
        for (int j = count; j < points; ++j) {
            even[r][j + 1] = 0.0f;
            odd[r][j] = 0.0f;
        }
    }
    Block block;
    for (int j = 0; j < points; j += lanes) {
        // Ring order: W, SW, S, SE, E, NE, N, NW.
        const VF n[8] = {hn::LoadU(df, even[1] + j),     hn::LoadU(df, even[2] + j),
                         hn::LoadU(df, odd[2] + j),      hn::LoadU(df, even[2] + j + 1),
                         hn::LoadU(df, even[1] + j + 1), hn::LoadU(df, even[0] + j + 1),
                         hn::LoadU(df, odd[0] + j),      hn::LoadU(df, even[0] + j)};
        Ratios(hn::LoadU(df, odd[1] + j), n, mode, block, votes.code, j);
    }
    for (int j = 0; j < points; j += lanes) {
        Descriptors(votes.code, block, j);
    }
    CellLanes(block, points, ubp_detail::LaneWords());
    for (int j = 0; j < points; j += lanes) {
        Lanes(block, votes, j);
    }
}

void ReciprocalEstimatesImpl(const float* x, float* estimates, int count) {
    const DF df;
    const int lanes = static_cast<int>(hn::Lanes(df));
    HWY_ALIGN float in[hn::MaxLanes(df)];
    HWY_ALIGN float out[hn::MaxLanes(df)];
    for (int i = 0; i < count; i += lanes) {
        const int n = count - i < lanes ? count - i : lanes;
        for (int k = 0; k < lanes; ++k) {
            in[k] = k < n ? x[i + k] : 1.0f;
        }
        hn::Store(Estimate(hn::Load(df, in)), df, out);
        std::memcpy(estimates + i, out, sizeof(float) * static_cast<size_t>(n));
    }
}

#else

static void VoteRowImpl(const uint8_t* above, const uint8_t* row, const uint8_t* below, int count, int32_t mode,
                 UBP::RowVotes& votes) {
    UBP::VoteRowScalar(above, row, below, count, mode, votes);
}

static void ReciprocalEstimatesImpl(const float* x, float* estimates, int count) {
    for (int i = 0; i < count; ++i) {
        estimates[i] = ReciprocalEstimate(x[i]);
    }
}

#endif

}  // namespace ORK710_NS::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#if HWY_ONCE

namespace ORK710_NS {

const UBP::Pattern UBP::Patterns[UBP::PatternCount] = {
    {1, 5, 1, 0}, {1, 1, 5, 0}, {1, 0, 2, 0}, {1, 1, 7, 0}, {2, 1, 5, 1}, {2, 1, 7, 1}, {1, 7, 7, 0},
    {1, 4, 0, 0}, {1, 3, 7, 0}, {1, 7, 5, 0}, {1, 8, 4, 0}, {1, 4, 8, 0}, {1, 8, 6, 0}, {2, 3, 7, 1},
    {1, 8, 2, 0}, {1, 2, 8, 0}, {1, 7, 3, 0}, {1, 2, 0, 0}, {1, 7, 1, 0}, {1, 3, 1, 0}, {1, 1, 1, 0},
    {1, 0, 4, 0}, {1, 5, 7, 0}, {1, 6, 0, 0}, {1, 0, 6, 0}, {1, 1, 3, 0}, {2, 2, 6, 1}, {1, 6, 8, 0},
};

const UBP::TableEntry* UBP::PatternTable() {
    // Every pattern that lies on one of a lattice cell's 16 corners, in pattern order.
    static const struct Table {
        TableEntry entries[TableSize];
        Table() {
            int index = 0;
            for (int z = 0; z < CellsZ; ++z) {
                for (int y = 0; y < CellsY; ++y) {
                    for (int x = 0; x < CellsX; ++x) {
                        for (int q = 0; q < CellsQ; ++q, ++index) {
                            TableEntry& entry = entries[index];
                            int used = 0;
                            for (int p = 0; p < PatternCount; ++p) {
                                const Pattern& pattern = Patterns[p];
                                const int dz = pattern.z - z, dy = pattern.y - y, dx = pattern.x - x, dq = pattern.q - q;
                                if (dz < 0 || dz > 1 || dy < 0 || dy > 1 || dx < 0 || dx > 1 || dq < 0 || dq > 1) {
                                    continue;
                                }
                                if (used == maxNumberOfPattern) {
                                    std::abort();  // the pattern list guarantees at most three
                                }
                                entry.lane[used++] =
                                    static_cast<uint16_t>(p | dq << 8 | dx << 9 | dy << 10 | dz << 11);
                            }
                            for (int k = used; k < 4; ++k) {
                                entry.lane[k] = EmptyLane;
                            }
                        }
                    }
                }
            }
        }
    } table;
    return table.entries;
}

namespace {

// The lower and upper interpolation factors of one descriptor coordinate.
struct Factors {
    int cell;
    float lower;
    float upper;
};

Factors Split(float v) {
    const float whole = std::trunc(v);
    return Factors{static_cast<int>(whole), std::ceil(v) - v, v - whole};
}

}  // namespace

ZUL_FMA_CLONES bool UBP::Vote(uint8_t centre, const uint8_t n[8], int32_t mode, UbpVote& vote) noexcept {
    int brightest = n[0];
    for (int k = 1; k < 8; ++k) {
        brightest = n[k] > brightest ? n[k] : brightest;
    }
    if (brightest <= centre + 2) {
        vote.laneCount = 0;
        return false;
    }
    const int D = brightest - centre;
    const int S = brightest + centre;

    // t_k = d_k / (D + |d_k|) by reciprocal estimate and one Newton step.
    float t[9];
    for (int k = 0; k < 8; ++k) {
        const int d = 8 * n[k] - 8 * centre;
        t[k] = static_cast<float>(d) * ReciprocalRefined(static_cast<float>(D + std::abs(d)));
    }
    t[8] = t[0];

    const float Q = ((std::fma(t[0], t[4], 1.0f) * std::fma(t[2], t[6], 1.0f)) *
                     (std::fma(t[1], t[5], 1.0f) * std::fma(t[3], t[7], 1.0f))) *
                    0.0625f;
    float m[8];
    for (int k = 0; k < 8; ++k) {
        m[k] = std::fma(-t[k], t[k + 1], 1.0f);
    }
    const float Z = (((m[0] + m[4]) + (m[1] + m[5])) + ((m[2] + m[6]) + (m[3] + m[7]))) * 0.25f;

    // w·s_k = w + w·t_k, each term one fused operation.
    auto term = [&t](float w, int k) { return std::fma(w, t[k], w); };
    const float openness = 1.0f - Q;
    const float aX = (term(1.0f, 4) + term(0.5f, 5)) + (4.0f + term(-0.5f, 7));
    const float bX = (term(-1.0f, 0) + term(-0.5f, 1)) + (0.0f + term(0.5f, 3));
    const float X = std::fma(bX, openness, aX);
    const float aY = (4.0f + term(-0.5f, 5)) + (term(-1.0f, 6) + term(-0.5f, 7));
    const float bY = (0.0f + term(0.5f, 1)) + (term(1.0f, 2) + term(0.5f, 3));
    const float Y = std::fma(bY, openness, aY);

    float w;
    if (mode == 0) {
        const float q = static_cast<float>(S * (510 - S));
        const float e = ReciprocalEstimate(q);
        w = (static_cast<float>(D * D) * e) * ReciprocalStep(q, e);
    } else {
        const float s = static_cast<float>(S);
        const float e = ReciprocalEstimate(s);
        w = (static_cast<float>(D) * e) * ReciprocalStep(s, e);
    }

    const Factors fz = Split(Z), fy = Split(Y), fx = Split(X), fq = Split(Q);
    // The descriptor stays inside the lattice by construction; a rounding
    // slip outside it must not read beyond the table.
    vote.laneCount = 0;
    if (fz.cell < 0 || fz.cell >= CellsZ || fy.cell < 0 || fy.cell >= CellsY || fx.cell < 0 || fx.cell >= CellsX ||
        fq.cell < 0 || fq.cell >= CellsQ) {
        return true;
    }
    const TableEntry& entry =
        PatternTable()[((fz.cell * CellsY + fy.cell) * CellsX + fx.cell) * CellsQ + fq.cell];
    int lanes = 0;
    for (int k = 0; k < maxNumberOfPattern && entry.lane[k] != EmptyLane; ++k) {
        const uint16_t lane = entry.lane[k];
        const float q = (lane & 0x100) ? fq.upper : fq.lower;
        const float x = (lane & 0x200) ? fx.upper : fx.lower;
        const float y = (lane & 0x400) ? fy.upper : fy.lower;
        const float z = (lane & 0x800) ? fz.upper : fz.lower;
        vote.pattern[k] = static_cast<uint8_t>(lane & 0xFF);
        vote.weight[k] = (((y * z) * w) * x) * q;
        ++lanes;
    }
    vote.laneCount = lanes;
    return true;
}

HWY_EXPORT(VoteRowImpl);

void UBP::VoteRow(const uint8_t* above, const uint8_t* row, const uint8_t* below, int count, int32_t mode,
                  RowVotes& votes) noexcept {
    HWY_DYNAMIC_DISPATCH(VoteRowImpl)(above, row, below, count, mode, votes);
}

HWY_EXPORT(ReciprocalEstimatesImpl);

void UBP::ReciprocalEstimates(const float* x, float* estimates, int count) noexcept {
    HWY_DYNAMIC_DISPATCH(ReciprocalEstimatesImpl)(x, estimates, count);
}

void UBP::VoteRowScalar(const uint8_t* above, const uint8_t* row, const uint8_t* below, int count, int32_t mode,
                        RowVotes& votes) noexcept {
    for (int j = 0; j < count; ++j) {
        const int c = 2 * j + 1;
        // Ring order: W, SW, S, SE, E, NE, N, NW.
        const uint8_t neighbours[8] = {row[c - 1],   below[c - 1], below[c],     below[c + 1],
                                       row[c + 1],   above[c + 1], above[c],     above[c - 1]};
        UbpVote vote;
        const bool voted = Vote(row[c], neighbours, mode, vote);
        votes.code[j] = voted ? vote.laneCount + 1 : 0;
        for (int k = 0; k < vote.laneCount; ++k) {
            votes.pattern[k][j] = vote.pattern[k];
            votes.weight[k][j] = vote.weight[k];
        }
    }
}

const int32_t (*ubp_detail::LaneWords() noexcept)[2] {
    static const struct Words {
        int32_t word[UBP::TableSize + 1][2];
        Words() {
            const UBP::TableEntry* table = UBP::PatternTable();
            for (int i = 0; i <= UBP::TableSize; ++i) {
                const uint16_t empty[3] = {UBP::EmptyLane, UBP::EmptyLane, UBP::EmptyLane};
                const uint16_t* lane = i < UBP::TableSize ? table[i].lane : empty;
                int count = 0;
                while (count < UBP::maxNumberOfPattern && lane[count] != UBP::EmptyLane) {
                    ++count;
                }
                word[i][0] = lane[0] | lane[1] << 16;
                word[i][1] = lane[2] | count << 16;
            }
        }
    } words;
    return words.word;
}

const UBP::NeighbourOffset UBP::NeighbourOffsets[UBP::NeighbourOffsetCount] = {
    {-1, -14}, {0, -14}, {1, -14},   // reverse filler
    {-1, -1},  {0, -1},  {1, -1},    // straight filler
    {-1, -1},  {0, -1},  {1, -1},    // single-thread filler
};

const std::string& UBP::SingleThreadSyncName() {
    static const std::string name = "SingleThreadSync";
    return name;
}

const std::string& UBP::StrightSyncName() {
    static const std::string name = "StrightSync";
    return name;
}

const std::string& UBP::ReverseSyncName() {
    static const std::string name = "ReverseSync";
    return name;
}

}  // namespace ORK710_NS

#endif  // HWY_ONCE
