// device/draw.h — the drawing scratch and built-in programs of a Device (private).
#ifndef LANTERN_DEVICE_DRAW_H
#define LANTERN_DEVICE_DRAW_H

#include "device/device.h"
#include "device/raster.h"

namespace lantern::device {

struct Device::Impl {
  Rasterizer raster;
};

}  // namespace lantern::device

#endif  // LANTERN_DEVICE_DRAW_H
