// Simulated motor controller behind the register operations of the motor logic:
// a rotor with a mechanical stop, the driver's phase counter, an encoder whose
// level follows the 20-step pattern and counts its transitions, virtual time,
// and injectable faults (lost steps, silent or stuck encoder, bus errors).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "torvane_core.h"

class SimMotor {
public:
    // Rotor position relative to the home position (encoder pattern origin).
    int32_t x = 37;
    int32_t stop = -6;          // mechanical stop: the rotor never goes below it
    int32_t commanded = 0;      // net commanded steps; the phase follows it
    uint32_t tc = 0;            // encoder transition counter
    bool silent = false;        // encoder gives neither level nor transitions
    bool stuckLow = false;      // level reads 0 whatever the rotor does
    int loseForward = 0;        // next forward steps that do not turn the rotor
    bool irqNever = false;      // end of motion is never signalled
    bool paramError = false;    // StatusReg bit 31
    uint64_t now = 0;           // virtual microseconds
    uint32_t control = 0, stepPeriod = 0, pulseHigh = 0, pulseLow = 0;
    bool irqPending = false;
    uint64_t irqAt = 0;
    std::vector<uint32_t> starts;  // step count of each hardware move
    int32_t maxX = 0;
    unsigned writes = 0;
    std::map<uint32_t, int> readFailure, writeFailure;  // offset -> bus result

    static int levelAt(int32_t pos)
    {
        int p = ((pos % 20) + 20) % 20;
        return (p >= 2 && p <= 8) || (p >= 12 && p <= 18) ? 1 : 0;
    }
    uint32_t level() const { return (silent || stuckLow) ? 0 : static_cast<uint32_t>(levelAt(x)); }
    uint32_t phase() const { return static_cast<uint32_t>(((commanded % 16) + 16) % 16); }

    void step(bool forward)
    {
        int before = levelAt(x);
        commanded += forward ? 1 : -1;
        if (forward) {
            if (loseForward > 0)
                --loseForward;
            else
                ++x;
        } else if (x > stop) {
            --x;
        }
        if (x > maxX)
            maxX = x;
        if (!silent && levelAt(x) != before)
            tc = (tc + 1) & 0xFFFF;
    }

    uint32_t status() const
    {
        uint32_t s = 0;
        bool done = irqPending && now >= irqAt;
        if (paramError)
            s |= 1u << 31;
        if (irqPending && !done)
            s |= 1u << 30;
        s |= phase() << 25;
        if (done && !irqNever)
            s |= 1u << 24;
        return s;
    }

    int read(uint32_t offset, uint32_t* v)
    {
        auto f = readFailure.find(offset);
        if (f != readFailure.end() && f->second < 0)
            return f->second;
        switch (offset) {
        case 0x00: *v = status(); break;
        case 0x04: *v = control; break;
        case 0x08: *v = stepPeriod; break;
        case 0x0C: *v = pulseHigh; break;
        case 0x10: *v = pulseLow; break;
        case 0x14: *v = (level() << 31) | tc; break;
        default: return -5;
        }
        return f != readFailure.end() ? f->second : 0;
    }

    int write(uint32_t offset, uint32_t v)
    {
        ++writes;
        auto f = writeFailure.find(offset);
        if (f != writeFailure.end() && f->second < 0)
            return f->second;
        switch (offset) {
        case 0x04:
            if (v & (1u << 26))
                irqPending = false;
            if (v & (1u << 25))
                tc = 0;
            if (v & (1u << 30)) {
                uint32_t n = v & 0xFFF;
                bool forward = (v >> 29) & 1u;
                starts.push_back(n);
                for (uint32_t i = 0; i < n; ++i)
                    step(forward);
                irqPending = true;
                irqAt = now + static_cast<uint64_t>(n) * (stepPeriod >> 12);
            }
            control = v & ~((1u << 30) | (1u << 26) | (1u << 25));
            break;
        case 0x08: stepPeriod = v; break;
        case 0x0C: pulseHigh = v; break;
        case 0x10: pulseLow = v; break;
        case 0x00:
        case 0x14: break;
        default: return -5;
        }
        return f != writeFailure.end() ? f->second : 0;
    }
};

// Collected log lines of the motor logic.
std::vector<std::string>& motorLog();
size_t countLog(const std::string& needle);
