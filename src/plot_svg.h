// The plot's SVG image: the bands over missing rows, the axes, the three traces and the legend.
#pragma once

#include <cstddef>
#include <string>

#include "plot_scan.h"

// The plot area's width in pixels for a picture `width` wide.
int PlotAreaWidth(int width);
// The time bins a scan keeps for a picture `width` wide: two per pixel column, so that after the last
// doubling each bin is at most about one column wide.
size_t PlotBinCount(int width);

// The SVG image of a scan that ended well.
std::string RenderPlot(const TableScan& scan);
