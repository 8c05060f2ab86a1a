#include "plot.h"

#include <span>
#include <vector>

#include "console.h"
#include "files.h"
#include "log.h"
#include "plot_scan.h"
#include "plot_svg.h"

void RunPlot(int fin, const PlotOptions& options, const std::function<int()>& openOut) {
  // Never destroyed: the bins live until the process ends.
  TableScan& scan = *new TableScan;
  StartScan(scan, options, PlotBinCount(options.width));
  WidenPipe(fin);
  // Large reads, filled from as many reads of a pipe as it takes, so that parsing can be shared out;
  // two buffers in turn, one read while the helper tasks parse the other. The memory stays at them,
  // whatever the number of rows.
  std::vector<char> bufs[2] = {std::vector<char>(2 * 1024 * 1024), std::vector<char>(2 * 1024 * 1024)};
  size_t turn = 0;
  for (bool more = true; more; turn ^= 1) {
    std::vector<char>& buf = bufs[turn];
    size_t filled = 0;
    while (filled < buf.size()) {
      size_t n = 0;
      if (Error err = ReadSome(fin, std::span<char>(buf).subspan(filled), n)) Fatal("Failed to read input: %v", err);
      if (n == 0) {
        more = false;
        break;
      }
      filled += n;
    }
    // Takes in the other buffer's rows first, which the helpers parsed while this one was read.
    if (!StartFeed(scan, std::string_view(buf.data(), filled))) Fatal("%s", scan.error);
  }
  if (!EndScan(scan)) Fatal("%s", scan.error);
  const std::string svg = RenderPlot(scan);
  const int fout = openOut();
  if (Error err = WriteAll(fout, svg)) Fatal("Result write failed: %v", err);
}
