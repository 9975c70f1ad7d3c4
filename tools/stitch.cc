// stitch OUT.png FRAME0.png FRAME1.png ...: the offline form of the scrolling
// capture's stitch (see strata/core/stitch_tool.h).
#include <cstdio>
#include <string>
#include <vector>

#include "strata/core/stitch_tool.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  std::string out;
  std::string err;
  const int code = dcap::runStitchTool(args, out, err);
  std::fputs(out.c_str(), stdout);
  std::fputs(err.c_str(), stderr);
  return code;
}
