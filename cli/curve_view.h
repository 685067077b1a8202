#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "curve.h"

namespace tavrin::cli {

// The curve as a chart of `width` columns and `height` lines (at least 40 by 8): the
// temperature across, the speed up, each point marked "●", automatic stretches "┄" along the
// bottom. With a fan's range the speed axis is in RPM and `title` names the fan; without one
// it is in percent of each fan's range, and the curve must hold no RPM point.
std::string drawCurve(const Curve& curve, std::optional<FanRange> range, const std::string& title,
                      std::size_t width = 80, std::size_t height = 16);

// True when the curve can be drawn without the fans' ranges: no point in RPM.
bool drawableInPercent(const Curve& curve);

}  // namespace tavrin::cli
