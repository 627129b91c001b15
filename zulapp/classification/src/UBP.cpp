#include "UBP.hpp"

#include <cmath>
#include <cstdlib>

#include "SvmMath.hpp"

// The row votes are compiled once per vector target and chosen at run time:
// AVX2 on x86-64 (the fused multiply-add they need), NEON on AArch64. The
// fallback target, without fused vector operations, votes point by point.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "UBP.cpp"
#ifndef HWY_DISABLED_TARGETS
#define HWY_DISABLED_TARGETS \
    (HWY_SSSE3 | HWY_SSE4 | HWY_AVX3 | HWY_AVX3_DL | HWY_SVE | HWY_SVE2 | HWY_SVE_256 | HWY_SVE2_128)
#endif
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#ifndef ZUL_UBP_LANE_COLUMNS
#define ZUL_UBP_LANE_COLUMNS
namespace ORK710_NS::ubp_detail {
// The pattern table's lanes 0 to 2 as three columns of TableSize words, for
// lane-wise gathers.
const int32_t* LaneColumns() noexcept;
// The reciprocal estimate's fraction table as words.
const int32_t* ReciprocalFractionWords() noexcept;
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

// The reciprocal estimate of FRECPE and the Newton step of FRECPS, lane by
// lane: the instructions on AArch64, their software forms elsewhere.
#if HWY_TARGET == HWY_NEON
HWY_INLINE VF LaneReciprocalEstimate(VF x) { return VF(vrecpeq_f32(x.raw)); }
HWY_INLINE VF LaneReciprocalStep(VF a, VF b) { return VF(vrecpsq_f32(a.raw, b.raw)); }
#else
HWY_INLINE VF LaneReciprocalEstimate(VF x) {
    const DF df;
    const DI di;
    const DU du;
    const auto bits = hn::BitCast(du, x);
    const auto exponent = hn::And(hn::ShiftRight<23>(bits), hn::Set(du, 0xFFu));
    const auto sign = hn::And(bits, hn::Set(du, 0x80000000u));
    // The table's entry i is ((2^19 / (513 + 2i) + 1) / 2) mod 256, whose
    // quotient a single-precision division and floor give exactly.
    const auto leading = hn::And(hn::ShiftRight<15>(bits), hn::Set(du, 0xFFu));
    const VF divisor = hn::ConvertTo(df, hn::BitCast(di, hn::Add(hn::ShiftLeft<1>(leading), hn::Set(du, 513u))));
    const auto quotient = hn::BitCast(du, hn::ConvertTo(di, hn::Floor(hn::Div(hn::Set(df, 524288.0f), divisor))));
    const auto fraction = hn::And(hn::ShiftRight<1>(hn::Add(quotient, hn::Set(du, 1u))), hn::Set(du, 0xFFu));
    const auto normal = hn::Or(hn::Or(sign, hn::ShiftLeft<23>(hn::Sub(hn::Set(du, 253u), exponent))),
                               hn::ShiftLeft<15>(fraction));
    const auto zero = hn::Eq(hn::And(bits, hn::Set(du, 0x7FFFFFFFu)), hn::Zero(du));
    const VF r = hn::BitCast(df, hn::IfThenElse(zero, hn::Or(sign, hn::Set(du, 0x7F800000u)), normal));
    const auto inRange = hn::Lt(hn::Sub(exponent, hn::Set(du, 1u)), hn::Set(du, 252u));
    const auto special = hn::Not(hn::Or(zero, inRange));
    if (hn::AllFalse(du, special)) {
        return r;
    }
    HWY_ALIGN float in[hn::MaxLanes(df)];
    HWY_ALIGN float out[hn::MaxLanes(df)];
    hn::Store(x, df, in);
    hn::Store(r, df, out);
    for (size_t i = 0; i < hn::Lanes(df); ++i) {
        const uint32_t e = (FloatBits(in[i]) >> 23) & 0xFF;
        if ((FloatBits(in[i]) & 0x7FFFFFFFu) != 0 && !(e - 1 < 252)) {
            out[i] = svm_detail::ReciprocalEstimateSpecial(in[i]);
        }
    }
    return hn::Load(df, out);
}
HWY_INLINE VF LaneReciprocalStep(VF a, VF b) {
    const DF df;
    const VF two = hn::Set(df, 2.0f);
    const VF zero = hn::Zero(df);
    const auto infinityTimesZero =
        hn::Or(hn::And(hn::IsInf(a), hn::Eq(b, zero)), hn::And(hn::Eq(a, zero), hn::IsInf(b)));
    const VF r = hn::IfThenElse(infinityTimesZero, two, hn::NegMulAdd(a, b, two));
    if (hn::AllFalse(df, hn::Or(hn::IsNaN(a), hn::IsNaN(b)))) {
        return r;
    }
    HWY_ALIGN float inA[hn::MaxLanes(df)];
    HWY_ALIGN float inB[hn::MaxLanes(df)];
    HWY_ALIGN float out[hn::MaxLanes(df)];
    hn::Store(a, df, inA);
    hn::Store(b, df, inB);
    hn::Store(r, df, out);
    for (size_t i = 0; i < hn::Lanes(df); ++i) {
        if (std::isnan(inA[i]) || std::isnan(inB[i])) {
            out[i] = svm_detail::ReciprocalStepSpecial(inA[i], inB[i]);
        }
    }
    return hn::Load(df, out);
}
#endif

// 1/x as estimate refined by one Newton step: e * (2 - x * e).
HWY_INLINE VF Refined(VF x) {
    const VF e = LaneReciprocalEstimate(x);
    return hn::Mul(e, LaneReciprocalStep(x, e));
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

// The vote of one vector of points, as UBP::Vote computes it lane by lane.
// n: the neighbours in ring order. Writes code, patterns and weights at lane offset j.
HWY_INLINE void VoteLanes(VI centre, const VI n[8], int32_t mode, const int32_t* laneColumns, UBP::RowVotes& votes,
                          int j) {
    const DF df;
    const DI di;
    const DU du;
    VI brightest = n[0];
    for (int k = 1; k < 8; ++k) {
        brightest = hn::Max(brightest, n[k]);
    }
    const auto voted = hn::Gt(brightest, hn::Add(centre, hn::Set(di, 2)));
    const VI D = hn::Sub(brightest, centre);
    const VI S = hn::Add(brightest, centre);

    // t_k = d_k / (D + |d_k|); lanes without a vote may hold infinities or NaNs.
    VF t[9];
    const VI centre8 = hn::ShiftLeft<3>(centre);
    for (int k = 0; k < 8; ++k) {
        const VI d = hn::Sub(hn::ShiftLeft<3>(n[k]), centre8);
        t[k] = hn::Mul(hn::ConvertTo(df, d), Refined(hn::ConvertTo(df, hn::Add(D, hn::Abs(d)))));
    }
    t[8] = t[0];

    const VF one = hn::Set(df, 1.0f);
    const VF Q = hn::Mul(hn::Mul(hn::Mul(hn::MulAdd(t[0], t[4], one), hn::MulAdd(t[2], t[6], one)),
                                 hn::Mul(hn::MulAdd(t[1], t[5], one), hn::MulAdd(t[3], t[7], one))),
                         hn::Set(df, 0.0625f));
    VF m[8];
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

    VF w;
    if (mode == 0) {
        const VF q = hn::ConvertTo(df, hn::Mul(S, hn::Sub(hn::Set(di, 510), S)));
        const VF e = LaneReciprocalEstimate(q);
        w = hn::Mul(hn::Mul(hn::ConvertTo(df, hn::Mul(D, D)), e), LaneReciprocalStep(q, e));
    } else {
        const VF s = hn::ConvertTo(df, S);
        const VF e = LaneReciprocalEstimate(s);
        w = hn::Mul(hn::Mul(hn::ConvertTo(df, D), e), LaneReciprocalStep(s, e));
    }

    const LaneFactors fz = Split(Z), fy = Split(Y), fx = Split(X), fq = Split(Q);
    // A descriptor outside the lattice votes without lanes, as in Vote.
    auto inside = [du](VI cell, int cells) {
        return hn::Lt(hn::BitCast(du, cell), hn::Set(du, static_cast<uint32_t>(cells)));
    };
    const auto lattice =
        hn::And(hn::And(inside(fz.cell, UBP::CellsZ), inside(fy.cell, UBP::CellsY)),
                hn::And(inside(fx.cell, UBP::CellsX), inside(fq.cell, UBP::CellsQ)));
    const auto lanesValid = hn::And(voted, hn::RebindMask(di, lattice));
    const VI cellIndex = hn::Add(
        hn::Mul(hn::Add(hn::Mul(hn::Add(hn::Mul(fz.cell, hn::Set(di, UBP::CellsY)), fy.cell), hn::Set(di, UBP::CellsX)),
                        fx.cell),
                hn::Set(di, UBP::CellsQ)),
        fq.cell);
    const VI index = hn::IfThenElseZero(lanesValid, cellIndex);

    VI code = hn::IfThenElseZero(voted, hn::Set(di, 1));
    for (int k = 0; k < UBP::maxNumberOfPattern; ++k) {
        const VI lane = hn::GatherIndex(di, laneColumns + k * UBP::TableSize, index);
        const auto used = hn::And(lanesValid, hn::Ne(lane, hn::Set(di, UBP::EmptyLane)));
        code = hn::Add(code, hn::IfThenElseZero(used, hn::Set(di, 1)));
        auto pick = [&lane, di, df](int32_t flag, const LaneFactors& f) {
            return hn::IfThenElse(hn::RebindMask(df, hn::TestBit(lane, hn::Set(di, flag))), f.upper, f.lower);
        };
        const VF q = pick(0x100, fq), x = pick(0x200, fx), y = pick(0x400, fy), z = pick(0x800, fz);
        hn::StoreU(hn::And(lane, hn::Set(di, 0xFF)), di, votes.pattern[k] + j);
        hn::StoreU(hn::Mul(hn::Mul(hn::Mul(hn::Mul(y, z), w), x), q), df, votes.weight[k] + j);
    }
    hn::StoreU(code, di, votes.code + j);
}

void VoteRowImpl(const uint8_t* above, const uint8_t* row, const uint8_t* below, int count, int32_t mode,
                 UBP::RowVotes& votes) {
    const DI di;
    const int lanes = static_cast<int>(hn::Lanes(di));
    // Structure of arrays: the even and odd columns of the three rows as
    // words, zero past the last point (such lanes do not vote).
    constexpr int Padded = UBP::RowBlock + 32;
    HWY_ALIGN int32_t even[3][Padded];
    HWY_ALIGN int32_t odd[3][Padded];
    const uint8_t* rows[3] = {above, row, below};
    const int vectors = (count + lanes - 1) / lanes;
    for (int r = 0; r < 3; ++r) {
        for (int j = 0; j < count; ++j) {
            even[r][j] = rows[r][2 * j];
            odd[r][j] = rows[r][2 * j + 1];
        }
        even[r][count] = rows[r][2 * count];
        for (int j = count; j < vectors * lanes; ++j) {
            even[r][j + 1] = 0;
            odd[r][j] = 0;
        }
    }
    const int32_t* laneColumns = ubp_detail::LaneColumns();
    for (int j = 0; j < vectors * lanes; j += lanes) {
        // Ring order: W, SW, S, SE, E, NE, N, NW.
        const VI n[8] = {hn::LoadU(di, even[1] + j),     hn::LoadU(di, even[2] + j),
                         hn::LoadU(di, odd[2] + j),      hn::LoadU(di, even[2] + j + 1),
                         hn::LoadU(di, even[1] + j + 1), hn::LoadU(di, even[0] + j + 1),
                         hn::LoadU(di, odd[0] + j),      hn::LoadU(di, even[0] + j)};
        VoteLanes(hn::LoadU(di, odd[1] + j), n, mode, laneColumns, votes, j);
    }
}

#else

void VoteRowImpl(const uint8_t* above, const uint8_t* row, const uint8_t* below, int count, int32_t mode,
                 UBP::RowVotes& votes) {
    UBP::VoteRowScalar(above, row, below, count, mode, votes);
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

const int32_t* ubp_detail::LaneColumns() noexcept {
    static const struct Columns {
        int32_t lane[UBP::maxNumberOfPattern][UBP::TableSize];
        Columns() {
            const UBP::TableEntry* table = UBP::PatternTable();
            for (int k = 0; k < UBP::maxNumberOfPattern; ++k) {
                for (int i = 0; i < UBP::TableSize; ++i) {
                    lane[k][i] = table[i].lane[k];
                }
            }
        }
    } columns;
    return &columns.lane[0][0];
}

const int32_t* ubp_detail::ReciprocalFractionWords() noexcept {
    static const struct Words {
        int32_t fraction[256];
        Words() {
            for (int i = 0; i < 256; ++i) {
                fraction[i] = svm_detail::ReciprocalFractions.fraction[i];
            }
        }
    } words;
    return words.fraction;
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
