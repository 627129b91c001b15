#include "UBP.hpp"

#include <cmath>
#include <cstdlib>

#include "SvmMath.hpp"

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
