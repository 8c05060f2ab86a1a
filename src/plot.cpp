#include "plot.h"

#include "log.h"

void RunPlot(int, const PlotOptions&, const std::function<int()>&) { Fatal("plot: not built yet"); }
