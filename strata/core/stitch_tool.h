// The offline stitch: frames saved as image files, in capture order, run
// through the same comparison, end detection and stitch as a live capture,
// and written as the PNG file that the capture would have written.
#pragma once

#include <string>
#include <vector>

namespace dcap {

constexpr int kStitchToolOk = 0;
constexpr int kStitchToolFailed = 1;  // unreadable or mismatched frames, output not written
constexpr int kStitchToolUsage = 2;   // bad arguments

// `args` are the arguments after the program name: OUT.png FRAME0 FRAME1 ...
// On success `out` gets a one-line summary (frames used, offsets found, why
// the stitch ended); otherwise `err` gets what went wrong. Returns the exit
// code.
int runStitchTool(const std::vector<std::string>& args, std::string& out, std::string& err);

}  // namespace dcap
