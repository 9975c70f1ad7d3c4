// libdbus-1, loaded when a compositor's D-Bus service is first used (dlopen
// of libdbus-1.so.3), so that the add-ons load on machines without it. The
// functions are reached through a table (`dbus()`), not defined under their
// own names: another copy of the library in the process is left alone.
//
// `Bus` is one private connection to the session bus that the environment
// named (an address read on the main thread). It is not thread-safe: its
// owner serialises its use.
#pragma once

#include <dbus/dbus.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace dcap {
namespace wayland {

struct DBusFunctions {
#define DCAP_DBUS_FUNCTIONS(X)                                                                     \
  X(dbus_threads_init_default)                                                                     \
  X(dbus_error_init)                                                                               \
  X(dbus_error_free) X(dbus_error_is_set) X(dbus_connection_open_private) X(dbus_bus_register)     \
      X(dbus_connection_close) X(dbus_connection_unref) X(dbus_connection_set_exit_on_disconnect)  \
          X(dbus_connection_send_with_reply_and_block) X(dbus_connection_read_write)               \
              X(dbus_connection_pop_message) X(dbus_connection_get_is_connected)                   \
                  X(dbus_bus_add_match) X(dbus_bus_request_name) X(dbus_message_new_method_call)   \
                      X(dbus_message_unref) X(dbus_message_is_signal) X(dbus_message_get_path)     \
                          X(dbus_message_iter_init_append) X(dbus_message_iter_append_basic)       \
                              X(dbus_message_iter_open_container)                                  \
                                  X(dbus_message_iter_close_container) X(dbus_message_iter_init)   \
                                      X(dbus_message_iter_get_arg_type)                            \
                                          X(dbus_message_iter_get_basic) X(dbus_message_iter_next) \
                                              X(dbus_message_iter_recurse)
#define DCAP_DBUS_MEMBER(name) decltype(&::name) name = nullptr;
  DCAP_DBUS_FUNCTIONS(DCAP_DBUS_MEMBER)
#undef DCAP_DBUS_MEMBER
};

// The loaded table, or null with the reason in `error`.
const DBusFunctions* loadDBus(std::string& error);
// The table; only after loadDBus succeeded.
const DBusFunctions& dbus();

// A message's arguments, appended in order.
class Args {
 public:
  explicit Args(DBusMessage* m);
  Args& str(const std::string& s);
  Args& path(const std::string& p);
  Args& u32(uint32_t v);
  Args& i32(int32_t v);
  Args& boolean(bool v);
  Args& f64(double v);
  Args& fd(int fd);
  // a{sv} with the given entries: each value a uint32, a bool or a string.
  struct Entry {
    std::string key;
    char type;  // 'u', 'b' or 's'
    uint32_t number = 0;
    std::string text;
  };
  Args& dict(const std::vector<Entry>& entries);

 private:
  DBusMessageIter it_;
};

// Reads a reply's first arguments.
bool firstObjectPath(DBusMessage* reply, std::string& out);
// The string in a reply's first argument, a variant (Properties.Get).
bool firstVariantString(DBusMessage* reply, std::string& out);
// Reads an a{sv} argument's unsigned, signed and string values by name.
struct VariantDict {
  std::vector<std::pair<std::string, int64_t>> numbers;
  std::vector<std::pair<std::string, std::string>> strings;
  bool number(const std::string& key, int64_t& out) const;
};
bool firstDict(DBusMessage* reply, VariantDict& out);

class Bus {
 public:
  // A private connection to the bus at `address` (empty: none named).
  static std::unique_ptr<Bus> open(const std::string& address, std::string& error);
  ~Bus();

  DBusConnection* connection() const { return c_; }
  bool connected() const;

  // Sends `call` (consumed) and waits for its reply, at most `timeoutMs`;
  // null with the bus's error name and message in `error` when it failed.
  DBusMessage* call(DBusMessage* call, int timeoutMs, std::string& error);

  // Waits for the signal `member` of `interface` on `path`, dispatching
  // nothing else; the signal's message (to unref), or null on timeout.
  // The match rule must have been added before the signal was caused.
  DBusMessage* waitForSignal(const char* interface, const char* member, const std::string& path,
                             int timeoutMs);

 private:
  DBusConnection* c_ = nullptr;
  std::vector<DBusMessage*> queued_;
};

}  // namespace wayland
}  // namespace dcap
