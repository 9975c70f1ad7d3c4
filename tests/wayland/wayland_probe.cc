// Prints what the Wayland backend reads of the compositor that the
// environment names, as one JSON object, for the Wayland tests: the outputs
// (the monitor list's source), the toplevel list and the size of a grab of
// the virtual screen (the grab path, for the sanitizer builds).
//
//   wayland_probe   ->  {"outputs":[...],"toplevels":[...],"capture":[w,h]}
//                       or an error on stderr

#include <cstdio>
#include <string>
#include <vector>

#include "platform/wayland/wayland_choice.h"
#include "platform/wayland/wayland_desktop.h"

namespace {

std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    if (static_cast<unsigned char>(c) < 0x20) continue;
    out += c;
  }
  return out + "\"";
}

std::string rect(const dcap::Rect& r) {
  return "{\"left\":" + std::to_string(r.left) + ",\"top\":" + std::to_string(r.top) +
         ",\"width\":" + std::to_string(r.width()) + ",\"height\":" + std::to_string(r.height()) +
         "}";
}

}  // namespace

int main() {
  const std::string name = dcap::wayland::chooseDesktopName();
  std::string error;
  std::vector<dcap::wayland::OutputInfo> outputs;
  std::vector<dcap::wayland::ToplevelInfo> toplevels;
  dcap::PixelBlock block;
  if (!dcap::wayland::outputs(name, outputs, error) ||
      !dcap::wayland::toplevels(name, toplevels, error) ||
      !dcap::wayland::captureScreen(name, block, error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  std::string json = "{\"outputs\":[";
  for (size_t i = 0; i < outputs.size(); ++i) {
    const auto& o = outputs[i];
    json += (i ? "," : "") + std::string("{\"name\":") + quoted(o.name) +
            ",\"logical\":" + rect(o.logical) + ",\"bounds\":" + rect(o.bounds) +
            ",\"scale\":" + std::to_string(o.scale) + "}";
  }
  json += "],\"toplevels\":[";
  for (size_t i = 0; i < toplevels.size(); ++i) {
    const auto& t = toplevels[i];
    json += (i ? "," : "") + std::string("{\"title\":") + quoted(t.title) +
            ",\"appId\":" + quoted(t.appId) + ",\"activated\":" + (t.activated ? "true" : "false") +
            "}";
  }
  json +=
      "],\"capture\":[" + std::to_string(block.width) + "," + std::to_string(block.height) + "]}";
  dcap::releasePixelBlock(block);
  std::printf("%s\n", json.c_str());
  return 0;
}
