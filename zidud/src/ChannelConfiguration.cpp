// ChannelConfigurationObject.
#include "ZIDUD.ChannelConfiguration.hpp"

namespace VivedOzuzoveDezezazudNs {
namespace CommunicationModel {

namespace channel_configuration {
namespace {
// Base behaviour of the channel configurations: two flags are copied from another object or
// changed by setters, and the setters work only while the object is instanced.
constexpr const char* ConfigurationModule = "references/VivedOzuzoveDezezazud/sources/ChannelConfigurationObject";
}  // namespace
}  // namespace channel_configuration

void ChannelConfigurationObject::Dispose() {
    instanced_ = 0;
}

void ChannelConfigurationObject::CopyFrom(const SharedPtr<ChannelConfigurationObject>& source) {
    // Without a source both flags keep their values; the derived CopyFrom methods make this call
    // before they add their own fields.
    if (!source) {
        return;
    }
    WaitWhenFull = source->WaitWhenFull;
    QueueReceivedData = source->QueueReceivedData;
}

void ChannelConfigurationObject::SetWaitWhenFull(bool value) noexcept {
    if (IsInstanced()) {
        WaitWhenFull = value;
    }
}

void ChannelConfigurationObject::SetQueueReceivedData(bool value) noexcept {
    if (IsInstanced()) {
        QueueReceivedData = value;
    }
}

bool ChannelConfigurationObject::EndPointsEqual(const SharedPtr<Networking::IPEndPoint>& a,
                                                const SharedPtr<Networking::IPEndPoint>& b) {
    // A missing end point is raised as a violation, not returned as an inequality.
    if (!a || !b) {
        RaiseConditionViolation("objInstanced() == true", channel_configuration::ConfigurationModule, __LINE__);
    }
    return a->Equals(static_cast<const Object*>(b.Get()));
}

}  // namespace CommunicationModel
}  // namespace VivedOzuzoveDezezazudNs
