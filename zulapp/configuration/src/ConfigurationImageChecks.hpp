// What the image methods and the live-image registration share: the checks
// of a client's field and acquisition settings, its trigger sources, and the
// acquisition-only mode installed in the configuration state; and the code
// of a document reader's answer, which the document methods use as well.
#pragma once

#include <vector>

#include "ConfigurationInterface.hpp"
#include "EnvironmentRecords.hpp"

namespace ORK710_NS::imagechecks {

using Sources = std::vector<SharedPtr<IEventSource>>;

// The field a client asks for, in sensor pixels: its size {rows, columns}
// and sensor anchor. It is refused before any window arithmetic when a size
// is below 1, an anchor is negative, or the field with its margins on both
// sides does not fit the 32-bit sensor coordinates; the sensor judges the
// rest.
struct RequestedField {
    RowColumn size;
    RowColumn anchor;
};
bool CheckField(const ConfigurationInterface::ImageShape& shape, RowColumn margin, RequestedField& field);
// The same from a recipe document's unsigned fields, or from the values themselves.
bool CheckField(const AcquisitionRecipe& recipe, RowColumn margin, RequestedField& field);
bool CheckField(int64_t rows, int64_t columns, int64_t anchorRow, int64_t anchorColumn, RowColumn margin,
                RequestedField& field);

// The code of a Finalize whose operation had not ended: 15 when it waited
// (or looked, with 0) that long; a time-out below -1 does not wait at all
// and answers 2, as every Finalize of the session does.
int32_t UnendedWaitCode(int32_t timeoutMs);

// A document reader's 0 read, 1 rejected, 2 unreadable as a method's code.
int32_t DocumentCode(int32_t read);

// The service's gain increasing 2 to 16 as the gain index 1 to 15, anything
// else 0.
int32_t GainIndex(int32_t value);
// The configuration with the client's photometry; false when a value is
// negative.
bool WithSettings(AcquisitionConfiguration& c, int32_t gain, int32_t gainIndex, int32_t exposure);
// The client's photometry and reading distance, each valid on the current
// configuration.
bool RecipeValid(Acquisition& acquisition, int32_t gain, int32_t gainIndex, int32_t exposure, int32_t distance);
// Each half of it.
bool SettingsValid(Acquisition& acquisition, int32_t gain, int32_t gainIndex, int32_t exposure);
bool ReadingDistanceValid(Acquisition& acquisition, int32_t distance);
// Object lock held: why a Start method cannot start (no session, the slot
// taken), or 0; and with a recipe document, those checks and then its read.
int32_t StartRefusal(ConfigurationInterface& self) ZIDUD_REQUIRES(self);
int32_t StartWithRecipe(ConfigurationInterface& self, const SharedPtr<VivedOzuzoveDezezazudNs::BytesBuffer>& document,
                        AcquisitionRecipe& recipe) ZIDUD_REQUIRES(self);
// The trigger sources of an input list over the environment; false when an
// input is unknown or refused.
bool BuildTriggerSources(EnvironmentAccessorBase& environment, const std::vector<JobInput>& inputs,
                         const SharedPtr<Supervisor>& root, Sources& sources);
// The environment's illuminator mode; false when it cannot be read.
bool IlluminatorMode(EnvironmentAccessorBase& environment, uint32_t& mode);

// Object lock held: the acquisition-only mode over configuration and the
// field installed in the configuration state (a live registration's with
// the live-queue flag) and kept as the pending item of kind; 2 when it
// cannot be built or started.
int32_t InstallAcquisitionMode(ConfigurationInterface& self, const SharedPtr<Supervisor>& root,
                               const AcquisitionConfiguration& configuration, const RequestedField& field,
                               RowColumn margin, Sources sources, const SharedPtr<OwnerToken>& token, int32_t kind)
    ZIDUD_REQUIRES(self);

}  // namespace ORK710_NS::imagechecks
