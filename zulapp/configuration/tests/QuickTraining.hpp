// What the training and classification tests of the unstaged image share:
// training parameters that train in a moment, and an upload whose field of
// view begins at the image's origin.
#pragma once

#include <cstdint>

#include "ConfigurationTestSupport.hpp"
#include "ReservedArea.hpp"

namespace configtest {

// Cells of 20 and one augmentation step of 2 pixels, so that training is
// quick; nu as given.
inline void PublishQuickTraining(float nu = TrainParameters{}.reg1) {
    DeviceInformation information;
    information.numberOfBanks = 32;
    TrainParameters& train = information.trainParameters;
    train.reg1 = nu;
    train.xCellSize = train.yCellSize = 20;
    train.xAugmentationStepCount = train.yAugmentationStepCount = 1;
    train.xAugmentationStep = train.yAugmentationStep = 2;
    ReservedArea::Publish(information);
}

// Uploads rows x columns pixels whose field of view begins at the origin
// (the anchor on the border margin); the upload's code.
inline int32_t UploadAtOrigin(ConfigurationInterface& client, RowColumn margin, const void* pixels, int32_t rows,
                              int32_t columns) {
    ConfigurationInterface::ImageData data;
    data.rawData = MakeShared<VivedOzuzoveDezezazudNs::BytesBuffer>(static_cast<const char*>(pixels), rows * columns);
    data.shape.imageWidth = columns;
    data.shape.imageHeight = rows;
    data.shape.anchorRow = static_cast<int16_t>(margin.row);
    data.shape.anchorCol = static_cast<int16_t>(margin.column);
    return client.UploadUnstagedImage(data);
}

}  // namespace configtest
