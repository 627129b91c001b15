// The Vararo timing-generator tables as their description gives them, written
// out independently of the manager's own tables: the reset test expects the
// upload from here, so a damaged word in the product table fails it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vararofixture {

constexpr size_t kTableSize = 6328;
constexpr size_t kProgramOffset = 128;
constexpr size_t kUploadedWords = 152;
constexpr size_t kPrologueWords = 15;
constexpr uint16_t kPrologueWord = 0xF311;
constexpr size_t kHeaderWordOffset = 112;
constexpr uint16_t kHeaderWord = 320;

// The header lines, each ended by a carriage return.
inline std::vector<std::string> HeaderLines(bool fiveMp)
{
    if (fiveMp)
        return {"7.1.0", "20/09/2019", "S5M_no_resph_end_GS"};
    return {"7.1.0", "31/10/2018", "no vlresph"};
}

// Words 15 to 151 are the sensor vendor's timing data. This tree carries none
// (both families hold zeros there); whoever puts the vendor's words into the
// product table puts the same words here.
inline std::vector<uint16_t> VendorWords(bool fiveMp)
{
    (void)fiveMp;
    return std::vector<uint16_t>(kUploadedWords - kPrologueWords, 0);
}

// The 152 words the reset uploads.
inline std::vector<uint16_t> Program(bool fiveMp)
{
    std::vector<uint16_t> words(kPrologueWords, kPrologueWord);
    const std::vector<uint16_t> vendor = VendorWords(fiveMp);
    words.insert(words.end(), vendor.begin(), vendor.end());
    return words;
}

// The whole table image: header, program, zeros after it.
inline std::vector<uint8_t> Image(bool fiveMp)
{
    std::vector<uint8_t> image(kTableSize, 0);
    size_t at = 0;
    for (const std::string& line : HeaderLines(fiveMp)) {
        for (char ch : line)
            image[at++] = static_cast<uint8_t>(ch);
        image[at++] = '\r';
    }
    image[kHeaderWordOffset] = kHeaderWord & 0xFF;
    image[kHeaderWordOffset + 1] = kHeaderWord >> 8;
    const std::vector<uint16_t> words = Program(fiveMp);
    for (size_t i = 0; i < words.size(); ++i) {
        image[kProgramOffset + 2 * i] = static_cast<uint8_t>(words[i] & 0xFF);
        image[kProgramOffset + 2 * i + 1] = static_cast<uint8_t>(words[i] >> 8);
    }
    return image;
}

} // namespace vararofixture
