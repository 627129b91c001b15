// What the binding files share: the arguments of a call, a code result, a
// binding checked against its method's name, the acquisition values and
// image shapes between the wire and the interface, and document and image
// results whose binary field always holds a buffer (the reply writer refuses
// an absent one).
#pragma once

#include <cstdint>
#include <string_view>

#include "ConfigurationInterface.hpp"
#include "ZULService.Structures.hpp"

namespace ORK710_NS {

// A binding's arguments as its method's argument structure.
template <class Args>
const Args& ArgumentsOf(const void* arguments) {
    return *static_cast<const Args*>(arguments);
}

inline void StoreCodeResult(int32_t code, void* result) {
    static_cast<Service::CodeReturn*>(result)->returnType = code;
}

// The document, or code 2 with an empty buffer. When even the empty buffer
// cannot be made the field stays empty and no reply is sent for the call.
inline void StoreDocumentResult(const ConfigurationInterface::DocumentResult& document, void* result) {
    auto& reply = *static_cast<Service::BinaryResult*>(result);
    if (document.returnType == HierarchicalConfigurator::Done && document.rawData) {
        reply.returnType = HierarchicalConfigurator::Done;
        reply.rawData = document.rawData;
        return;
    }
    reply.returnType = HierarchicalConfigurator::Refused;
    reply.rawData = VivedOzuzoveDezezazudNs::MakeShared<VivedOzuzoveDezezazudNs::BytesBuffer>();
}

inline Service::Binary PresentBuffer(const Service::Binary& buffer) {
    return buffer ? buffer : VivedOzuzoveDezezazudNs::MakeShared<VivedOzuzoveDezezazudNs::BytesBuffer>();
}

inline ConfigurationInterface::AcquisitionSettings SettingsOf(const Service::AcquisitionSettings& given) {
    return ConfigurationInterface::AcquisitionSettings{
        .exposureTime = given.exposureTime, .gain = given.gain, .gainIncreasing = given.gainIncreasing};
}

inline ConfigurationInterface::ImageShape ShapeOf(const Service::ImageShape& given) {
    return ConfigurationInterface::ImageShape{.cropWidth = given.cropWidth,
                                              .cropHeigth = given.cropHeigth,
                                              .anchorRow = given.anchorRow,
                                              .anchorCol = given.anchorCol,
                                              .imageWidth = given.imageWidth,
                                              .imageHeight = given.imageHeight,
                                              .sensorAnchorRow = given.sensorAnchorRow,
                                              .sensorAnchorCol = given.sensorAnchorCol};
}

inline Service::ImageShape WireShapeOf(const ConfigurationInterface::ImageShape& shape) {
    Service::ImageShape wire;
    wire.cropWidth = shape.cropWidth;
    wire.cropHeigth = shape.cropHeigth;
    wire.anchorRow = shape.anchorRow;
    wire.anchorCol = shape.anchorCol;
    wire.imageWidth = shape.imageWidth;
    wire.imageHeight = shape.imageHeight;
    wire.sensorAnchorRow = shape.sensorAnchorRow;
    wire.sensorAnchorCol = shape.sensorAnchorCol;
    return wire;
}

// The interface's image as the wire carries it, its buffer always present.
inline void StoreImageData(const ConfigurationInterface::ImageData& image, Service::ImageData& wire) {
    wire.rawData = PresentBuffer(image.rawData);
    wire.shape = WireShapeOf(image.shape);
}

// An acquired or live image with its shape, every member stored.
inline void StoreAcquiredImage(const ConfigurationInterface::AcquiredImageResult& answer, void* result) {
    auto& reply = *static_cast<Service::AcquiredImageResult*>(result);
    reply.returnType = answer.returnType;
    reply.state = answer.state;
    StoreImageData(answer.image, reply.image);
    reply.acquisitionStartedTimestamp = answer.acquisitionStartedTimestamp;
    reply.acquisitionCompletedTimestamp = answer.acquisitionCompletedTimestamp;
}

}  // namespace ORK710_NS

// Binds the function of a method's name to its index in `table` (the name
// checked against the method table at compile time).
#define ZULRPC_BIND(index, name)                                                            \
    static_assert(std::string_view(Service::ServiceMethod<index>::Name) == #name, #name); \
    table.methods[index] = &name;
