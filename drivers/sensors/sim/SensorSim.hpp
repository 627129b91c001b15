// Simulated sensor register file on an I2C bus, for the host tests and
// benchmarks of the sensor managers. The register file itself is the one the
// test-only I2C adapter module serves (sensor_regfile.c): it decodes the
// managers' transfers (register address, then 16-bit words most significant
// byte first) and answers reads from its registers. Around it this class
// records every transfer and access, and fails a chosen transfer or every
// access to a chosen register on request.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "sensor_bus.h"
#include "sensor_regfile.h"

namespace sensorsim {

struct Message {
    uint16_t flags = 0;
    std::vector<uint8_t> bytes;
};

struct Transfer {
    std::vector<Message> messages;
    bool failed = false;
};

// One decoded register access; a burst carries several words.
struct Access {
    bool read = false;
    uint16_t reg = 0;
    std::vector<uint16_t> words;
};

struct LogLine {
    sensor_log_level level;
    std::string text;
};

class SensorSim {
public:
    // addressBytes: 1 for 8-bit register addresses, 2 for 16-bit ones.
    explicit SensorSim(unsigned addressBytes, uint16_t i2cAddress = 0x10);
    virtual ~SensorSim() = default;

    SensorSim(const SensorSim&) = delete;
    SensorSim& operator=(const SensorSim&) = delete;

    // The bus to hand to a manager (its ctx points at this simulation).
    sensor_bus Bus(uint16_t clientFlags = 0);

    void Set(uint16_t reg, uint16_t value) { rf_.regs[Index(reg)] = value; }
    uint16_t Get(uint16_t reg) const { return rf_.regs[Index(reg)]; }
    // Writes to these registers are acknowledged but do not change them.
    void MakeReadOnly(uint16_t reg) { rf_.read_only[Index(reg)] = 1; }

    // The transfer `later` places after the next one fails (0: the next one).
    void FailTransferAfter(size_t later) { failIndex_.insert(transferCount_ + later); }
    // Every transfer that touches this register fails.
    void FailRegister(uint16_t reg) { failRegs_.insert(reg); }
    void ClearFailures();

    // Forget what was recorded (registers stay).
    void ClearRecord();

    const std::vector<Transfer>& Transfers() const { return transfers_; }
    const std::vector<Access>& Accesses() const { return accesses_; }
    // Successful single-word writes, in order, as (register, value).
    std::vector<std::pair<uint16_t, uint16_t>> Writes() const;
    // Every successful write (bursts as one entry).
    std::vector<Access> WriteAccesses() const;
    const std::vector<LogLine>& Logs() const { return logs_; }
    bool Logged(const std::string& text) const;
    size_t CountLogged(const std::string& fragment) const;
    const std::vector<unsigned>& Sleeps() const { return sleeps_; }
    size_t MalformedTransfers() const { return malformed_; }

protected:
    size_t Index(uint16_t reg) const { return reg & (regStore_.size() - 1); }

    std::vector<uint16_t> regStore_;
    std::vector<uint8_t> readOnlyStore_;
    sensor_regfile rf_{};

private:
    static int TransferThunk(void* ctx, i2c_msg* msgs, int num);
    static void SleepThunk(void* ctx, unsigned int ms);
    static void LogThunk(void* ctx, sensor_log_level level, const char* text);
    int DoTransfer(i2c_msg* msgs, int num);

    sensor_bus_ops ops_{};
    std::set<size_t> failIndex_;
    std::set<uint16_t> failRegs_;
    std::vector<Transfer> transfers_;
    std::vector<Access> accesses_;
    std::vector<LogLine> logs_;
    std::vector<unsigned> sleeps_;
    size_t transferCount_ = 0;
    size_t malformed_ = 0;
};

// Vararo: 8-bit addresses; a timing RAM behind the address register 0x4F, the
// write port 0x50 and the read port 0x51 (each word moves the address on).
class VararoSim : public SensorSim {
public:
    // chipId: register 0x7F; partNumberReg: the value of 0xFE (2 MP) or 0xFF (3/5 MP).
    VararoSim(uint16_t chipId, uint16_t partNumberReg);

    std::vector<uint16_t> TimingRam() const { return {rf_.ram, rf_.ram + SENSOR_REGFILE_RAM_WORDS}; }
    // The RAM stores word `index` of every later upload XOR mask (a bad cell).
    void CorruptTimingWord(size_t index, uint16_t mask) { rf_.ram_corrupt[index % SENSOR_REGFILE_RAM_WORDS] = mask; }
};

// AR013x: 16-bit addresses; the chip and revision registers are read-only.
class Ar013xSim : public SensorSim {
public:
    explicit Ar013xSim(uint16_t chipVersion, uint16_t revision = 0x1200);
};

// A seq_file over a buffer of its own.
class SeqBuffer {
public:
    explicit SeqBuffer(size_t size = 64 * 1024);
    seq_file* File() { return &file_; }
    std::string Text() const { return std::string(buf_.data(), file_.count); }
    std::vector<std::string> Lines() const;
    bool Overflow() const { return file_.overflow; }

private:
    std::vector<char> buf_;
    seq_file file_{};
};

} // namespace sensorsim
