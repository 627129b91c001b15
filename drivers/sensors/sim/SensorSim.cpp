#include "SensorSim.hpp"

#include <sstream>

namespace sensorsim {

SensorSim::SensorSim(unsigned addressBytes, uint16_t i2cAddress)
    : addressBytes_(addressBytes), i2cAddress_(i2cAddress)
{
    ops_.transfer = &SensorSim::TransferThunk;
    ops_.sleep_ms = &SensorSim::SleepThunk;
    ops_.log = &SensorSim::LogThunk;
}

sensor_bus SensorSim::Bus(uint16_t clientFlags)
{
    sensor_bus bus{};
    bus.ops = &ops_;
    bus.ctx = this;
    bus.addr = i2cAddress_;
    bus.flags = clientFlags;
    return bus;
}

uint16_t SensorSim::Get(uint16_t reg) const
{
    auto it = regs_.find(reg);
    return it == regs_.end() ? 0 : it->second;
}

void SensorSim::ClearFailures()
{
    failIndex_.clear();
    failRegs_.clear();
}

void SensorSim::ClearRecord()
{
    transfers_.clear();
    accesses_.clear();
    logs_.clear();
    sleeps_.clear();
}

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

void SensorSim::OnWrite(uint16_t reg, const std::vector<uint16_t>& words)
{
    // Words of a burst go to consecutive registers.
    for (size_t i = 0; i < words.size(); ++i) {
        uint16_t r = static_cast<uint16_t>(reg + i * (addressBytes_ == 2 ? 2 : 1));
        if (!readOnly_.count(r))
            regs_[r] = words[i];
    }
}

std::vector<uint16_t> SensorSim::OnRead(uint16_t reg, size_t count)
{
    std::vector<uint16_t> words;
    for (size_t i = 0; i < count; ++i)
        words.push_back(Get(static_cast<uint16_t>(reg + i * (addressBytes_ == 2 ? 2 : 1))));
    return words;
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

std::optional<uint16_t> SensorSim::DecodeAddress(const uint8_t* bytes, size_t len) const
{
    if (len < addressBytes_)
        return std::nullopt;
    if (addressBytes_ == 1)
        return bytes[0];
    return static_cast<uint16_t>((bytes[0] << 8) | bytes[1]);
}

int SensorSim::DoTransfer(i2c_msg* msgs, int num)
{
    Transfer t;
    for (int i = 0; i < num; ++i)
        t.messages.push_back({msgs[i].flags, std::vector<uint8_t>(msgs[i].buf, msgs[i].buf + msgs[i].len)});
    const size_t index = transferCount_++;

    // Two shapes only: one write message, or an address write followed by a read.
    bool isWrite = num == 1 && !(msgs[0].flags & I2C_M_RD) && msgs[0].len > addressBytes_ &&
                   (msgs[0].len - addressBytes_) % 2 == 0;
    bool isRead = num == 2 && !(msgs[0].flags & I2C_M_RD) && msgs[0].len == addressBytes_ &&
                  (msgs[1].flags & I2C_M_RD) && msgs[1].len >= 2 && msgs[1].len % 2 == 0 &&
                  msgs[0].addr == msgs[1].addr;
    bool addressed = num >= 1 && msgs[0].addr == i2cAddress_;
    std::optional<uint16_t> reg = num >= 1 ? DecodeAddress(msgs[0].buf, msgs[0].len) : std::nullopt;
    if ((!isWrite && !isRead) || !addressed || !reg) {
        ++malformed_;
        t.failed = true;
        transfers_.push_back(std::move(t));
        return -22; // -EINVAL
    }
    if (failIndex_.count(index) || failRegs_.count(*reg)) {
        t.failed = true;
        transfers_.push_back(std::move(t));
        return -121; // -EREMOTEIO: no acknowledge
    }

    Access a;
    a.reg = *reg;
    if (isWrite) {
        for (size_t b = addressBytes_; b + 1 < msgs[0].len; b += 2)
            a.words.push_back(static_cast<uint16_t>((msgs[0].buf[b] << 8) | msgs[0].buf[b + 1]));
        OnWrite(a.reg, a.words);
    } else {
        a.read = true;
        a.words = OnRead(a.reg, msgs[1].len / 2);
        for (size_t w = 0; w < a.words.size(); ++w) {
            msgs[1].buf[2 * w] = static_cast<uint8_t>(a.words[w] >> 8);
            msgs[1].buf[2 * w + 1] = static_cast<uint8_t>(a.words[w] & 0xFF);
        }
    }
    accesses_.push_back(a);
    transfers_.push_back(std::move(t));
    return num;
}

VararoSim::VararoSim(uint16_t chipId, uint16_t partNumberReg) : SensorSim(1), ram_(512, 0)
{
    Set(0x7F, chipId);
    Set(0xFE, partNumberReg);
    Set(0xFF, partNumberReg);
}

void VararoSim::OnWrite(uint16_t reg, const std::vector<uint16_t>& words)
{
    if (reg == 0x50) {
        for (uint16_t w : words) {
            size_t index = ramAddress_;
            auto bad = corrupt_.find(index);
            ram_[index % ram_.size()] = bad == corrupt_.end() ? w : static_cast<uint16_t>(w ^ bad->second);
            ramAddress_ = static_cast<uint16_t>((ramAddress_ + 1) % ram_.size());
        }
        return;
    }
    if (reg == 0x4F && words.size() == 1)
        ramAddress_ = static_cast<uint16_t>(words[0] % ram_.size());
    SensorSim::OnWrite(reg, words);
}

std::vector<uint16_t> VararoSim::OnRead(uint16_t reg, size_t count)
{
    if (reg != 0x51)
        return SensorSim::OnRead(reg, count);
    std::vector<uint16_t> words;
    for (size_t i = 0; i < count; ++i) {
        words.push_back(ram_[ramAddress_]);
        ramAddress_ = static_cast<uint16_t>((ramAddress_ + 1) % ram_.size());
    }
    return words;
}

Ar013xSim::Ar013xSim(uint16_t chipVersion, uint16_t revision) : SensorSim(2)
{
    Set(0x3000, chipVersion);
    Set(0x300E, revision);
    MakeReadOnly(0x3000);
    MakeReadOnly(0x300E);
}

SeqBuffer::SeqBuffer(size_t size) : buf_(size + 1, '\0')
{
    file_.buf = buf_.data();
    file_.size = size;
}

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
