/*
 * Simulates an I2C sensor behind the sensor_bus interface, so that manager logic can run against a
 * register file in memory. A bus from Bus() carries the simulator as its context, and the static
 * thunks lead each callback back to that object. Transfers are decoded, failed on request or
 * applied to the register file, and recorded along with log lines and sleeps for later queries.
 * The derived simulators preset identification registers, and SeqBuffer captures printed text.
 */
#include "SensorSim.hpp"

#include <sstream>

namespace sensorsim {

SensorSim::SensorSim(unsigned addressBytes, uint16_t i2cAddress)
    : regStore_(sensor_regfile_size(addressBytes), 0), readOnlyStore_(sensor_regfile_size(addressBytes), 0)
{
    sensor_regfile_init(&rf_, addressBytes, i2cAddress, regStore_.data(), readOnlyStore_.data());
    ops_.transfer = &SensorSim::TransferThunk;
    ops_.sleep_ms = &SensorSim::SleepThunk;
    ops_.log = &SensorSim::LogThunk;
}

// The bus points at this object and its ops_, so the simulator must outlive it and stay at the
// same address.
sensor_bus SensorSim::Bus(uint16_t clientFlags)
{
    sensor_bus bus{};
    bus.ops = &ops_;
    bus.ctx = this;
    bus.addr = rf_.i2c_address;
    bus.flags = clientFlags;
    return bus;
}

void SensorSim::ClearFailures()
{
    failIndex_.clear();
    failRegs_.clear();
}

// Empties the records only: transferCount_ and malformed_ keep their values, so transfer indices
// used for failures go on counting across a clear.
void SensorSim::ClearRecord()
{
    transfers_.clear();
    accesses_.clear();
    logs_.clear();
    sleeps_.clear();
}

// Lists single-word writes; a burst of several words is left out and appears in WriteAccesses
// instead.
std::vector<std::pair<uint16_t, uint16_t>> SensorSim::Writes() const
{
    std::vector<std::pair<uint16_t, uint16_t>> out;
    for (const Access& a : accesses_)
        if (!a.read && a.words.size() == 1)
            out.emplace_back(a.reg, a.words[0]);
    return out;
}

std::vector<Access> SensorSim::WriteAccesses() const
{
    std::vector<Access> out;
    for (const Access& a : accesses_)
        if (!a.read)
            out.push_back(a);
    return out;
}

// Needs the whole text to match, including its newline, while CountLogged accepts a fragment and
// counts a line once however often it occurs there.
bool SensorSim::Logged(const std::string& text) const
{
    for (const LogLine& l : logs_)
        if (l.text == text)
            return true;
    return false;
}

size_t SensorSim::CountLogged(const std::string& fragment) const
{
    size_t n = 0;
    for (const LogLine& l : logs_)
        if (l.text.find(fragment) != std::string::npos)
            ++n;
    return n;
}

int SensorSim::TransferThunk(void* ctx, i2c_msg* msgs, int num)
{
    return static_cast<SensorSim*>(ctx)->DoTransfer(msgs, num);
}

void SensorSim::SleepThunk(void* ctx, unsigned int ms)
{
    static_cast<SensorSim*>(ctx)->sleeps_.push_back(ms);
}

void SensorSim::LogThunk(void* ctx, sensor_log_level level, const char* text)
{
    static_cast<SensorSim*>(ctx)->logs_.push_back({level, text});
}

int SensorSim::DoTransfer(i2c_msg* msgs, int num)
{
    Transfer t;
    // Copied before the transfer is carried out, so a read message is recorded with what the
    // caller's buffer held beforehand, not with the register data.
    for (int i = 0; i < num; ++i)
        t.messages.push_back({msgs[i].flags, std::vector<uint8_t>(msgs[i].buf, msgs[i].buf + msgs[i].len)});
    // Counts from 0 and includes malformed and failed transfers, so the third transfer has index 2
    // whatever became of the first two.
    const size_t index = transferCount_++;

    // Two shapes only: one write message, or an address write followed by a read.
    uint16_t reg = 0;
    const sensor_regfile_shape shape = sensor_regfile_decode(&rf_, msgs, num, &reg);
    if (shape == SENSOR_REGFILE_MALFORMED) {
        ++malformed_;
        t.failed = true;
        transfers_.push_back(std::move(t));
        return -22; // -EINVAL
    }
    // Fails by position in the sequence or by register. For a burst only its starting register is
    // compared. The registers stay untouched and no access is recorded, only the transfer.
    if (failIndex_.count(index) || failRegs_.count(reg)) {
        t.failed = true;
        transfers_.push_back(std::move(t));
        return -121; // -EREMOTEIO: no acknowledge
    }

    Access a;
    a.reg = reg;
    if (shape == SENSOR_REGFILE_WRITE) {
        // Skips the address bytes and joins pairs, high byte first: with two address bytes and a
        // length of 6, b takes 2 and 4, giving two words. An odd byte at the end is ignored.
        for (size_t b = rf_.address_bytes; b + 1 < msgs[0].len; b += 2)
            a.words.push_back(static_cast<uint16_t>((msgs[0].buf[b] << 8) | msgs[0].buf[b + 1]));
        sensor_regfile_write(&rf_, a.reg, a.words.data(), a.words.size());
    } else {
        a.read = true;
        a.words.resize(msgs[1].len / 2);
        sensor_regfile_read(&rf_, a.reg, a.words.data(), a.words.size());
        for (size_t w = 0; w < a.words.size(); ++w) {
            msgs[1].buf[2 * w] = static_cast<uint8_t>(a.words[w] >> 8);
            msgs[1].buf[2 * w + 1] = static_cast<uint8_t>(a.words[w] & 0xFF);
        }
    }
    accesses_.push_back(a);
    transfers_.push_back(std::move(t));
    return num;
}

VararoSim::VararoSim(uint16_t chipId, uint16_t partNumberReg) : SensorSim(1)
{
    rf_.timing_ram = true;
    Set(0x7F, chipId);
    Set(0xFE, partNumberReg);
    Set(0xFF, partNumberReg);
}

Ar013xSim::Ar013xSim(uint16_t chipVersion, uint16_t revision) : SensorSim(2)
{
    Set(0x3000, chipVersion);
    Set(0x300E, revision);
    MakeReadOnly(0x3000);
    MakeReadOnly(0x300E);
}

// The buffer has one byte more than the file is told about, so a zero remains after the text even
// when all of size is used.
SeqBuffer::SeqBuffer(size_t size) : buf_(size + 1, '\0')
{
    file_.buf = buf_.data();
    file_.size = size;
}

// A closing newline adds no empty line, and a last line without one is still returned.
std::vector<std::string> SeqBuffer::Lines() const
{
    std::vector<std::string> lines;
    std::istringstream in(Text());
    std::string line;
    while (std::getline(in, line))
        lines.push_back(line);
    return lines;
}

} // namespace sensorsim
