// Simulated motor controller behind the register operations of the motor logic:
// the bus stand-in's rotor and encoder model (zentrel_sim/sim_motor.c) driven
// with virtual time, plus bus errors injected per register.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "sim_motor.h"
#include "torvane_core.h"

// The controller model of the bus stand-in module, with what the tests add:
// the step count of every hardware move, a write counter and bus results
// forced per register offset.
class SimMotor : public sim_motor {
public:
    SimMotor() { sim_motor_init(this); }

    std::vector<uint32_t> starts;  // step count of each hardware move
    unsigned writes = 0;
    std::map<uint32_t, int> readFailure, writeFailure;  // offset -> bus result

    static int levelAt(int32_t pos) { return sim_motor_level_at(pos); }

    int read(uint32_t offset, uint32_t* v)
    {
        auto f = readFailure.find(offset);
        if (f != readFailure.end() && f->second < 0)
            return f->second;
        int ret = sim_motor_read(this, offset, v);
        if (ret)
            return ret;
        return f != readFailure.end() ? f->second : 0;
    }

    int write(uint32_t offset, uint32_t v)
    {
        ++writes;
        auto f = writeFailure.find(offset);
        if (f != writeFailure.end() && f->second < 0)
            return f->second;
        const unsigned before = start_count;
        int ret = sim_motor_write(this, offset, v);
        if (start_count != before)
            starts.push_back(last_start);
        if (ret)
            return ret;
        return f != writeFailure.end() ? f->second : 0;
    }
};

// Collected log lines of the motor logic.
std::vector<std::string>& motorLog();
size_t countLog(const std::string& needle);
