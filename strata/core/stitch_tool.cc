/*
 * Stitches saved frames: the arguments are split into a direction and a list of paths, the first
 * frame sets the size and starts the stitcher, and the others are added in turn. For a scroll to
 * the right, StitchAxis transposes frames on the way in and the result on the way out. The image
 * is written either row by row through a stream or whole at the end.
 */
#include "stitch_tool.h"

#include <fstream>
#include <iterator>
#include <sstream>

#include "../../common/codec.h"
#include "../../common/png_stream.h"
#include "stitch_axis.h"
#include "stitcher.h"

namespace dcap {

namespace {

const char kUsage[] =
    "usage: stitch [--direction down|right] OUT.png FRAME0.png [FRAME1.png ...]\n"
    "Stitches the frames of a scrolling capture, given in capture order (all of\n"
    "one size), into OUT.png as the live capture would; frames after the one\n"
    "that ends the capture are checked but not used. With --direction right the\n"
    "frames are of a window scrolled right and are stitched side by side.\n";

bool readFrame(const std::string& path, Image& frame, std::string& err) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    err = path + ": cannot be read\n";
    return false;
  }
  const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                   std::istreambuf_iterator<char>());
  std::string why;
  if (!decodeImage(bytes.data(), bytes.size(), frame, &why)) {
    err = path + ": not a readable image" + (why.empty() ? "" : " (" + why + ")") + "\n";
    return false;
  }
  return true;
}

// Also serves to compare sizes: two texts are equal only when both width and height are.
std::string sizeText(const Image& image) {
  return std::to_string(image.width) + "x" + std::to_string(image.height);
}

}  // namespace

int runStitchTool(const std::vector<std::string>& given, std::string& out, std::string& err) {
  // Help counts only as the sole argument; beside two others, -h is rejected as an unknown option.
  if (given.size() == 1 && (given[0] == "-h" || given[0] == "--help")) {
    out = kUsage;
    return kStitchToolOk;
  }
  // --direction, anywhere among the arguments.
  ScrollDirection direction = ScrollDirection::Down;
  std::vector<std::string> args;
  for (size_t i = 0; i < given.size(); ++i) {
    std::string value;
    // A trailing --direction without a value stays in args, where the option check below rejects
    // it once there are two arguments. When the option is repeated, the last value wins.
    if (given[i] == "--direction" && i + 1 < given.size()) {
      value = given[++i];
    } else if (given[i].rfind("--direction=", 0) == 0) {
      // 12 is the length of "--direction=", so an empty value is possible and fails the check
      // below.
      value = given[i].substr(12);
    } else {
      args.push_back(given[i]);
      continue;
    }
    if (value != "down" && value != "right") {
      err = "--direction must be down or right, not " + value + "\n" + kUsage;
      return kStitchToolUsage;
    }
    direction = value == "right" ? ScrollDirection::Right : ScrollDirection::Down;
  }
  const StitchAxis axis(direction);
  if (args.size() < 2) {
    err = std::string(args.empty() ? "no output file and no frames given\n" : "no frames given\n") +
          kUsage;
    return kStitchToolUsage;
  }
  for (const std::string& arg : args) {
    // A lone "-" passes as a file name.
    if (arg.size() > 1 && arg[0] == '-') {
      err = "unknown option " + arg + "\n" + kUsage;
      return kStitchToolUsage;
    }
  }
  const std::string& outputPath = args[0];

  Image first;
  if (!readFrame(args[1], first, err)) return kStitchToolFailed;
  first = axis.toStitch(std::move(first));
  // The minimum applies to the turned frame; the message turns both sizes back to what the user
  // sees.
  if (!frameSizeUsable(first.width, first.height)) {
    first = axis.fromStitch(std::move(first));
    err = args[1] + ": " + sizeText(first) + " is too small to stitch (at least " +
          std::to_string(axis.width(kMinFrameWidth, kMinFrameHeight)) + "x" +
          std::to_string(axis.height(kMinFrameWidth, kMinFrameHeight)) + ")\n";
    return kStitchToolFailed;
  }
  // Taken before start() moves the frame away, and in the window's orientation: an 800x600 frame
  // scrolled right is stitched as 600x800 but compared as 800x600.
  const std::string frameSize = sizeText(axis.fromStitch(first));
  Stitcher stitcher(first.width, first.height);
  // Rows go into the file as they become final, so memory follows the frames
  // and not the image; where the platform cannot stream, the image is
  // encoded whole at the end, as is a stitch to the right (its rows are the
  // image's columns).
  std::string streamWhy;
  std::unique_ptr<PngStream> stream =
      axis.transposed() ? nullptr : openPngStream(outputPath, first.width, &streamWhy);
  if (stream) stitcher.setRowSink(stream.get());
  stitcher.start(std::move(first));
  int ignored = 0;
  for (size_t i = 2; i < args.size(); ++i) {
    Image frame;
    if (!readFrame(args[i], frame, err)) return kStitchToolFailed;
    if (sizeText(frame) != frameSize) {
      err = args[i] + ": " + sizeText(frame) + ", but " + args[1] + " is " + frameSize +
            " (all frames must have one size)\n";
      return kStitchToolFailed;
    }
    // Tested after reading and measuring, so a bad file fails the run even once the stitch has
    // ended.
    if (stitcher.finished()) {
      ++ignored;
      continue;
    }
    stitcher.add(axis.toStitch(std::move(frame)));
  }
  // Must precede stats(): finish() can still add a held frame and pass on the last rows, which may
  // change the end to SinkFailed.
  const Image image = axis.fromStitch(stitcher.finish());
  const StitchStats stats = stitcher.stats();
  std::string why;
  const bool written = stream ? stats.end != StitchEnd::SinkFailed && stream->finish(&why)
                              : saveStitchedImage(image, outputPath, &why);
  if (!written) {
    // After a sink failure the condition above skipped stream->finish(), so it is called here just
    // for the reason.
    if (stream && why.empty()) stream->finish(&why);
    err = outputPath + ": cannot be written" + (why.empty() ? "" : " (" + why + ")") + "\n";
    return kStitchToolFailed;
  }
  std::ostringstream line;
  // With a sink set, the stitcher returns an empty image, so the row count has to come from the
  // stream.
  const int64_t rows = stream ? stream->rowsWritten() : image.height;
  line << "wrote " << outputPath << " (" << stitcher.frameWidth() << "x" << rows
       << "): " << describeStitch(stats);
  if (ignored > 0) line << "; " << ignored << " later frames not used";
  line << "\n";
  out = line.str();
  return kStitchToolOk;
}

}  // namespace dcap
