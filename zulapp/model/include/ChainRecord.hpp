// The stored form of a trained model (the bank entry "chain"): written when
// a training result is accepted, read whenever a bank is classified. The
// record arrives in job packages and back-ups, so the reader checks every
// field against the record and refuses what does not fit.
#pragma once

#include <string>

#include "ModelParameters.hpp"
#include "ZIDUD.BytesBuffer.hpp"
#include "ZIDUD.SmartPtr.hpp"

namespace ORK710_NS {

class ChainRecord {
public:
    static constexpr int32_t Version = 2;

    // Appends the record with its closing zero byte. False when the buffer
    // refused a byte or the model's SVM type has no stored form (only 1, 2
    // and 5 have one).
    static bool Write(const ModelParameters& model, VivedOzuzoveDezezazudNs::BytesBuffer& buffer);

    // Parses a record; base gives the parameters the record does not carry.
    // A refused record gives an empty pointer and the reason in error.
    static VivedOzuzoveDezezazudNs::SharedPtr<ModelParameters> Read(const VivedOzuzoveDezezazudNs::BytesBuffer& buffer,
                                                                     const TrainParameters& base, std::string& error);
};

}  // namespace ORK710_NS
