// The compositors' own screenshot calls, for the Wayland tests' comparisons
// (linked to libdbus-1; independent of the backend's D-Bus code):
//
//   compositor_shot shell FILE   gnome-shell's org.gnome.Shell.Screenshot
//                                into the PNG FILE (the caller owns the
//                                allowlisted name org.gnome.Screenshot)
//   compositor_shot kwin         KWin's ScreenShot2 CaptureWorkspace: prints
//                                "W H STRIDE FORMAT" on stderr and the raw
//                                pixels on stdout
//
// The session bus is $DBUS_SESSION_BUS_ADDRESS. Exit status 1 with the
// reason on stderr when the call fails.

#include <dbus/dbus.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

int failWith(const char* what, DBusError& e) {
  std::fprintf(stderr, "%s: %s: %s\n", what, e.name ? e.name : "", e.message ? e.message : "");
  return 1;
}

void appendBoolEntry(DBusMessageIter* array, const char* key, bool value) {
  DBusMessageIter entry, variant;
  dbus_message_iter_open_container(array, DBUS_TYPE_DICT_ENTRY, nullptr, &entry);
  dbus_message_iter_append_basic(&entry, DBUS_TYPE_STRING, &key);
  dbus_message_iter_open_container(&entry, DBUS_TYPE_VARIANT, "b", &variant);
  dbus_bool_t v = value;
  dbus_message_iter_append_basic(&variant, DBUS_TYPE_BOOLEAN, &v);
  dbus_message_iter_close_container(&entry, &variant);
  dbus_message_iter_close_container(array, &entry);
}

int shell(DBusConnection* c, const char* file) {
  DBusError e;
  dbus_error_init(&e);
  if (dbus_bus_request_name(c, "org.gnome.Screenshot", DBUS_NAME_FLAG_DO_NOT_QUEUE, &e) !=
      DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER) {
    return failWith("RequestName org.gnome.Screenshot", e);
  }
  DBusMessage* m =
      dbus_message_new_method_call("org.gnome.Shell.Screenshot", "/org/gnome/Shell/Screenshot",
                                   "org.gnome.Shell.Screenshot", "Screenshot");
  dbus_bool_t cursor = false, flash = false;
  dbus_message_append_args(m, DBUS_TYPE_BOOLEAN, &cursor, DBUS_TYPE_BOOLEAN, &flash,
                           DBUS_TYPE_STRING, &file, DBUS_TYPE_INVALID);
  DBusMessage* reply = dbus_connection_send_with_reply_and_block(c, m, 10000, &e);
  if (reply == nullptr) return failWith("Screenshot", e);
  dbus_bool_t ok = false;
  const char* written = nullptr;
  dbus_message_get_args(reply, &e, DBUS_TYPE_BOOLEAN, &ok, DBUS_TYPE_STRING, &written,
                        DBUS_TYPE_INVALID);
  if (!ok) {
    std::fprintf(stderr, "Screenshot answered false\n");
    return 1;
  }
  return 0;
}

int kwin(DBusConnection* c) {
  int fds[2];
  if (pipe(fds) != 0) return 1;
  DBusMessage* m = dbus_message_new_method_call("org.kde.KWin", "/org/kde/KWin/ScreenShot2",
                                                "org.kde.KWin.ScreenShot2", "CaptureWorkspace");
  DBusMessageIter it, array;
  dbus_message_iter_init_append(m, &it);
  dbus_message_iter_open_container(&it, DBUS_TYPE_ARRAY, "{sv}", &array);
  appendBoolEntry(&array, "include-cursor", false);
  appendBoolEntry(&array, "native-resolution", true);
  dbus_message_iter_close_container(&it, &array);
  dbus_message_iter_append_basic(&it, DBUS_TYPE_UNIX_FD, &fds[1]);
  close(fds[1]);
  std::vector<char> pixels;
  std::thread reader([&] {
    char chunk[65536];
    ssize_t n;
    while ((n = read(fds[0], chunk, sizeof chunk)) > 0)
      pixels.insert(pixels.end(), chunk, chunk + n);
  });
  DBusError e;
  dbus_error_init(&e);
  DBusMessage* reply = dbus_connection_send_with_reply_and_block(c, m, 10000, &e);
  dbus_message_unref(m);
  reader.join();
  if (reply == nullptr) return failWith("CaptureWorkspace", e);
  unsigned width = 0, height = 0, stride = 0, format = 0;
  DBusMessageIter r, dict, entry, variant;
  dbus_message_iter_init(reply, &r);
  dbus_message_iter_recurse(&r, &dict);
  while (dbus_message_iter_get_arg_type(&dict) == DBUS_TYPE_DICT_ENTRY) {
    dbus_message_iter_recurse(&dict, &entry);
    const char* key = nullptr;
    dbus_message_iter_get_basic(&entry, &key);
    dbus_message_iter_next(&entry);
    dbus_message_iter_recurse(&entry, &variant);
    if (dbus_message_iter_get_arg_type(&variant) == DBUS_TYPE_UINT32) {
      dbus_uint32_t v = 0;
      dbus_message_iter_get_basic(&variant, &v);
      if (!std::strcmp(key, "width")) width = v;
      if (!std::strcmp(key, "height")) height = v;
      if (!std::strcmp(key, "stride")) stride = v;
      if (!std::strcmp(key, "format")) format = v;
    }
    dbus_message_iter_next(&dict);
  }
  std::fprintf(stderr, "%u %u %u %u\n", width, height, stride, format);
  fwrite(pixels.data(), 1, pixels.size(), stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string what = argc > 1 ? argv[1] : "";
  DBusError e;
  dbus_error_init(&e);
  DBusConnection* c = dbus_bus_get_private(DBUS_BUS_SESSION, &e);
  if (c == nullptr) return failWith("session bus", e);
  if (what == "shell" && argc > 2) return shell(c, argv[2]);
  if (what == "kwin") return kwin(c);
  std::fprintf(stderr, "usage: compositor_shot shell FILE | kwin\n");
  return 2;
}
