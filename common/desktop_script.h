// Script values of the monitor and window records (Node-API through
// node-addon-api), shared by every build of the desktop capture add-on.
// Main thread only, like every Napi call.
#pragma once

#include <napi.h>

#include <vector>

#include "desktop.h"
#include "geometry.h"
#include "screen_layout.h"

namespace dcap {

// { left, top, width, height } of `r`.
inline Napi::Object rectToScript(Napi::Env env, const Rect& r) {
  Napi::Object o = Napi::Object::New(env);
  o.Set("left", Napi::Number::New(env, r.left));
  o.Set("top", Napi::Number::New(env, r.top));
  o.Set("width", Napi::Number::New(env, r.width()));
  o.Set("height", Napi::Number::New(env, r.height()));
  return o;
}

// [{ id, name, left, top, width, height, workArea: { left, top, width,
// height }, scale, primary }], keys in that order.
inline Napi::Array monitorsToScript(Napi::Env env, const std::vector<MonitorInfo>& monitors) {
  Napi::Array result = Napi::Array::New(env, monitors.size());
  for (size_t i = 0; i < monitors.size(); ++i) {
    const MonitorInfo& m = monitors[i];
    Napi::Object o = Napi::Object::New(env);
    o.Set("id", Napi::Number::New(env, static_cast<double>(m.id)));
    o.Set("name", Napi::String::New(env, m.name));
    o.Set("left", Napi::Number::New(env, m.bounds.left));
    o.Set("top", Napi::Number::New(env, m.bounds.top));
    o.Set("width", Napi::Number::New(env, m.bounds.width()));
    o.Set("height", Napi::Number::New(env, m.bounds.height()));
    o.Set("workArea", rectToScript(env, m.workArea));
    o.Set("scale", Napi::Number::New(env, m.scale));
    o.Set("primary", Napi::Boolean::New(env, m.primary));
    result.Set(static_cast<uint32_t>(i), o);
  }
  return result;
}

// [{ id, title, className, pid, left, top, width, height, monitor,
// minimized, visible }], keys in that order; `pid` and `monitor` (the id of
// the monitor that holds most of the window) are null when unknown.
inline Napi::Array windowsToScript(Napi::Env env, const std::vector<WindowInfo>& windows,
                                   const std::vector<MonitorInfo>& monitors) {
  // The keys are made once for the whole list.
  enum { kId, kTitle, kClass, kPid, kLeft, kTop, kWidth, kHeight, kMonitor, kMinimized, kVisible };
  static const char* const kNames[] = {"id",    "title",  "className", "pid",       "left",   "top",
                                       "width", "height", "monitor",   "minimized", "visible"};
  napi_value keys[sizeof kNames / sizeof kNames[0]];
  for (size_t k = 0; k < sizeof kNames / sizeof kNames[0]; ++k) {
    keys[k] = Napi::String::New(env, kNames[k]);
  }
  Napi::Array result = Napi::Array::New(env, windows.size());
  for (size_t i = 0; i < windows.size(); ++i) {
    const WindowInfo& w = windows[i];
    Napi::Object o = Napi::Object::New(env);
    o.Set(keys[kId], Napi::Number::New(env, static_cast<double>(w.id)));
    o.Set(keys[kTitle], Napi::String::New(env, w.title));
    o.Set(keys[kClass], Napi::String::New(env, w.className));
    o.Set(keys[kPid], w.pid >= 0
                          ? Napi::Number::New(env, static_cast<double>(w.pid)).As<Napi::Value>()
                          : env.Null());
    o.Set(keys[kLeft], Napi::Number::New(env, w.rect.left));
    o.Set(keys[kTop], Napi::Number::New(env, w.rect.top));
    o.Set(keys[kWidth], Napi::Number::New(env, w.rect.width()));
    o.Set(keys[kHeight], Napi::Number::New(env, w.rect.height()));
    const int m = monitorIndexOf(w.rect, monitors);
    o.Set(keys[kMonitor],
          m >= 0 ? Napi::Number::New(env, static_cast<double>(monitors[m].id)).As<Napi::Value>()
                 : env.Null());
    o.Set(keys[kMinimized], Napi::Boolean::New(env, w.minimized));
    o.Set(keys[kVisible], Napi::Boolean::New(env, w.visible));
    result.Set(static_cast<uint32_t>(i), o);
  }
  return result;
}

}  // namespace dcap
